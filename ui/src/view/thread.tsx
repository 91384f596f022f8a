import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../icons';
import type { Message, PermissionAsk } from '../state/types';
import { AssistantMarkdown } from './assistant-markdown';
import { useUiState } from './context';
import { PermissionCard } from './permission-card';
import { ToolCardView } from './tool-card';
import { UndoAll } from './undo-button';

const NEAR_END_PX = 120;
// Replies this far from the end of the thread are drawn when they come near
// the screen, so a long conversation opens at once.
const EAGER_REPLIES = 6;

export function Thread({ conversationId, messages }: { conversationId: string; messages: Message[] }) {
  const state = useUiState();
  const scroller = useRef<HTMLDivElement>(null);
  const nearEnd = useRef(true);

  const onScroll = () => {
    const element = scroller.current;
    if (!element) return;
    nearEnd.current = element.scrollHeight - element.scrollTop - element.clientHeight < NEAR_END_PX;
  };

  useLayoutEffect(() => {
    const element = scroller.current;
    if (element && nearEnd.current) element.scrollTop = element.scrollHeight;
  }, [messages, state.permission, state.busy]);

  // Replies are drawn by the Markdown view in a frame of its own, after this
  // component has rendered, so growth is watched rather than inferred.
  const column = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element || !column.current || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      if (nearEnd.current) element.scrollTop = element.scrollHeight;
    });
    observer.observe(column.current);
    return () => observer.disconnect();
  }, []);

  const last = messages.length - 1;
  return (
    <div class="thread" ref={scroller} onScroll={onScroll} role="log" aria-live="polite" aria-label="Conversation">
      <div class="thread-column" ref={column}>
        {messages.map((message, index) =>
          message.role === 'user' ? (
            <div key={message.id} class="message user-message">
              {message.content}
            </div>
          ) : (
            <AssistantMessage
              key={message.id}
              conversationId={conversationId}
              message={message}
              isLast={index === last}
              lazy={last - index >= EAGER_REPLIES}
              busy={state.busy}
              permission={index === last ? state.permission : null}
            />
          ),
        )}
        <div class="thread-end" />
      </div>
    </div>
  );
}

function AssistantMessage({
  conversationId,
  message,
  isLast,
  lazy,
  busy,
  permission,
}: {
  conversationId: string;
  message: Message;
  isLast: boolean;
  lazy: boolean;
  busy: boolean;
  permission: PermissionAsk | null;
}) {
  const thinking = message.thinking ?? '';
  const tools = message.tools ?? [];
  const waiting =
    isLast && busy && message.content === '' && thinking === '' && tools.length === 0 && permission === null;
  return (
    <div class="message assistant-message">
      {thinking !== '' && <ThinkingBlock text={thinking} />}
      {tools.map((card, index) => (
        <ToolCardView key={card.id ?? `card-${index}`} card={card} conversationId={conversationId} messageId={message.id} />
      ))}
      {permission && <PermissionCard key={permission.requestId} ask={permission} />}
      {message.content !== '' && <AssistantMarkdown text={message.content} streaming={isLast && busy} lazy={lazy} />}
      <UndoAll conversationId={conversationId} message={message} />
      {waiting && (
        <div class="waiting-dots" role="status" aria-label="Waiting for the reply">
          <span />
          <span />
          <span />
        </div>
      )}
    </div>
  );
}

function ThinkingBlock({ text }: { text: string }) {
  const [open, setOpen] = useState(true);
  return (
    <div class="thinking">
      <button type="button" class="thinking-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name="brain" size={14} />
        <span>Thinking</span>
        <Icon name={open ? 'caretDown' : 'caretRight'} size={12} />
      </button>
      {open && <div class="thinking-body">{text}</div>}
    </div>
  );
}
