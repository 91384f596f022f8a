// The one place assistant content is drawn: Markdown with the GitHub
// extensions, drawn at most once per frame while it streams. Replies far
// above the end of a long thread are drawn when they come near the screen.
import { Markdown } from '../markdown/markdown';

export function AssistantMarkdown({
  text,
  streaming,
  lazy = false,
}: {
  text: string;
  streaming: boolean;
  lazy?: boolean;
}) {
  return (
    <div class="assistant-text" data-streaming={streaming ? 'true' : undefined}>
      <Markdown text={text} streaming={streaming} lazy={lazy} />
    </div>
  );
}
