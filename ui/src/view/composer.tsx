import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Icon, type IconName } from '../icons';
import { MODELS, modelName, PAGE_TEXTS } from '../state/texts';
import type { Options } from '../state/types';
import { useController, useUiState } from './context';
import { useDismiss } from './dismiss';

const MIN_FIELD_PX = 22;
const MAX_FIELD_PX = 210;

const PILLS: { option: keyof Options; label: string; icon: IconName }[] = [
  { option: 'browse', label: 'Browse', icon: 'globe' },
  { option: 'reason', label: 'Reason', icon: 'brain' },
  { option: 'code', label: 'Code', icon: 'code' },
];

/** `folderPill` is where the working-folder control of the Work and Code pages goes. */
export function Composer({ folderPill }: { folderPill?: ComponentChildren }) {
  const controller = useController();
  const state = useUiState();
  const field = useRef<HTMLTextAreaElement>(null);
  const canSend = state.draft.trim() !== '' && !state.busy;

  useLayoutEffect(() => field.current?.focus(), []);
  useLayoutEffect(() => {
    const element = field.current;
    if (!element) return;
    element.style.height = 'auto';
    const height = Math.min(Math.max(element.scrollHeight, MIN_FIELD_PX), MAX_FIELD_PX);
    element.style.height = `${height}px`;
  }, [state.draft]);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    // The controller decides from the latest draft: keys can arrive faster
    // than frames, so what this render saw may already be out of date.
    void controller.send();
  };

  return (
    <div class="composer">
      <textarea
        ref={field}
        class="composer-field"
        rows={1}
        value={state.draft}
        placeholder={PAGE_TEXTS[state.page].placeholder}
        aria-label="Message"
        onInput={(event) => controller.setDraft(event.currentTarget.value)}
        onKeyDown={onKeyDown}
      />
      <div class="composer-row">
        {state.page !== 'chat' && folderPill}
        {PILLS.filter((pill) => pill.option !== 'code' || state.page !== 'code').map((pill) => (
          <button
            key={pill.option}
            type="button"
            class="pill"
            aria-pressed={state.options[pill.option]}
            aria-label={pill.label}
            title={pill.label}
            onClick={() => controller.toggleOption(pill.option)}
          >
            <Icon name={pill.icon} size={15} />
            <span class="pill-label">{pill.label}</span>
          </button>
        ))}
        <span class="composer-gap" />
        <ModelButton />
        {state.busy ? (
          <button type="button" class="send-button stop" title="Stop" aria-label="Stop" onClick={() => controller.stop()}>
            <Icon name="stop" size={16} />
          </button>
        ) : (
          <button
            type="button"
            class="send-button"
            title="Send"
            aria-label="Send"
            disabled={!canSend}
            onClick={() => void controller.send()}
          >
            <Icon name="send" size={16} />
          </button>
        )}
      </div>
    </div>
  );
}

function ModelButton() {
  const controller = useController();
  const state = useUiState();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  useDismiss(open, () => setOpen(false), [button, menu], button);
  return (
    <div class="model-picker">
      <button
        type="button"
        class="model-button"
        ref={button}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {modelName(state.model)}
        <Icon name="caretDown" size={13} />
      </button>
      {open && (
        <div class="menu model-menu" role="menu" ref={menu} aria-label="Model">
          {MODELS.map((model) => (
            <button
              key={model.id}
              type="button"
              role="menuitemradio"
              aria-checked={model.id === state.model}
              class="menu-entry model-entry"
              onClick={() => {
                setOpen(false);
                controller.chooseModel(model.id);
              }}
            >
              <span class="model-name">{model.name}</span>
              <span class="model-description">{model.description}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
