import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke, type Settings } from './bridge';
import { Backdrop } from './backdrop';

type Status = { kind: 'waiting' } | { kind: 'ready'; settings: Settings } | { kind: 'failed'; text: string };

// A first page that proves the bridge and shows the backdrop; the interface
// proper replaces it.
export function App() {
  const [status, setStatus] = useState<Status>({ kind: 'waiting' });
  useEffect(() => {
    invoke('get_settings', {}).then(
      (settings) => {
        document.documentElement.dataset.theme = settings.theme || 'white';
        setStatus({ kind: 'ready', settings });
      },
      (reason) => setStatus({ kind: 'failed', text: errorText(reason) }),
    );
  }, []);
  return (
    <main class="stage">
      <Backdrop />
      <div class="drag-strip" data-drag-region />
      <section class="card">
        <img class="logo" src="/logo.png" alt="" width={56} height={56} />
        <h1>Kestrova Work</h1>
        <p class="tagline">Agentic AI chat, on your computer.</p>
        <p class="status" data-status={status.kind}>
          {status.kind === 'waiting' && 'Connecting to the core…'}
          {status.kind === 'ready' && `Connected · ${status.settings.model} · ${status.settings.base_url}`}
          {status.kind === 'failed' && status.text}
        </p>
      </section>
    </main>
  );
}
