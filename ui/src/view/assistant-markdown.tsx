// The one place assistant content is drawn. For now it shows the text as it
// came, wrapped, with no markup of any kind interpreted.

export function AssistantMarkdown({ text, streaming }: { text: string; streaming: boolean }) {
  return (
    <div class="assistant-text" data-streaming={streaming ? 'true' : undefined}>
      {text}
    </div>
  );
}
