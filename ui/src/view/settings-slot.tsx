import { Icon } from '../icons';
import { useController } from './context';

// The place the settings screen takes beside the sidebar; its sections come later.
export function SettingsSlot() {
  const controller = useController();
  return (
    <section class="settings" aria-label="Settings">
      <header class="settings-head" data-drag-region>
        <h1>Settings</h1>
        <button
          type="button"
          class="icon-button"
          title="Close settings"
          aria-label="Close settings"
          onClick={() => controller.closeSettings()}
        >
          <Icon name="cross" size={18} />
        </button>
      </header>
    </section>
  );
}
