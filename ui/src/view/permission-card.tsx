import { useEffect, useRef } from 'preact/hooks';
import { Icon } from '../icons';
import { permissionCode, permissionSentence } from '../state/cards';
import type { PermissionAsk } from '../state/types';
import { useController } from './context';

export function PermissionCard({ ask }: { ask: PermissionAsk }) {
  const controller = useController();
  const card = useRef<HTMLDivElement>(null);
  // The question is what the user must attend to now.
  useEffect(() => card.current?.focus({ preventScroll: true }), []);
  const code = permissionCode(ask);
  return (
    <div class="perm" ref={card} tabIndex={-1} role="group" aria-labelledby="perm-title" aria-describedby="perm-sentence">
      <div class="perm-title" id="perm-title">
        <Icon name="shield" size={16} />
        Kestrova wants permission
      </div>
      <p class="perm-sentence" id="perm-sentence">
        {permissionSentence(ask.tool, ask.reason)}
      </p>
      {code !== null && <pre class="perm-code">{code}</pre>}
      <div class="perm-buttons">
        <button type="button" class="perm-button primary" onClick={() => controller.decide('allow')}>
          Allow once
        </button>
        <button type="button" class="perm-button plain" onClick={() => controller.decide('always')}>
          Always allow
        </button>
        <button type="button" class="perm-button ghost" onClick={() => controller.decide('deny')}>
          <Icon name="cross" size={13} />
          Decline
        </button>
      </div>
    </div>
  );
}
