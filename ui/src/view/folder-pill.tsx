import { Icon } from '../icons';
import { folderName, pageFolder, pillTooltip, rememberedFolder } from '../state/folders';
import { useController, useUiState } from './context';

/** The composer's folder control on the Work and Code pages: the pill and, with a remembered folder, its caret. */
export function FolderPill() {
  const controller = useController();
  const state = useUiState();
  const folder = pageFolder(state);
  const remembered = rememberedFolder(state);
  const tooltip = pillTooltip(folder, remembered);
  return (
    <div class={`folder-pill-group${remembered !== null ? ' joined' : ''}${folder !== null ? ' on' : ''}`}>
      <button
        type="button"
        class="pill folder-pill"
        aria-pressed={folder !== null}
        aria-label={tooltip}
        title={tooltip}
        onClick={() => void controller.folders.toggle()}
      >
        <Icon name="folder" size={15} />
        <span class="folder-pill-name">{folderName(folder)}</span>
      </button>
      {remembered !== null && (
        <button
          type="button"
          class="pill folder-caret"
          aria-pressed={folder !== null}
          aria-label="Change folder"
          title="Change folder"
          onClick={() => void controller.folders.choose()}
        >
          <Icon name="caretDown" size={13} />
        </button>
      )}
    </div>
  );
}
