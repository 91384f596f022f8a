import { useEffect, useMemo } from 'preact/hooks';
import { EVENT_NAMES, invoke, listen, listenToCloseRequest, pickFolder } from './bridge';
import { Backdrop } from './backdrop';
import { Controller } from './state/controller';
import { ControllerContext, useUiState } from './view/context';
import { ConversationView } from './view/conversation-view';
import { FolderSplit } from './view/folder-split';
import { SettingsSlot } from './view/settings-slot';
import { Sidebar } from './view/sidebar';
import { SignInScreen } from './view/sign-in';

function applyTheme(theme: string) {
  document.documentElement.dataset.theme = theme;
}

// Attaches the seven agent events, and the window's close request, for the
// life of the interface. A failure to subscribe is ignored.
function subscribe(controller: Controller): () => void {
  const stops: (() => void)[] = [];
  const handlers = {
    'agent:thinking': controller.onThinking.bind(controller),
    'agent:content': controller.onContent.bind(controller),
    'agent:activity': controller.onActivity.bind(controller),
    'agent:tool': controller.onTool.bind(controller),
    'agent:permission': controller.onPermission.bind(controller),
    'agent:error': controller.onError.bind(controller),
    'agent:done': controller.onDone.bind(controller),
  };
  for (const name of EVENT_NAMES) {
    try {
      stops.push(listen(name, handlers[name] as (payload: unknown) => void));
    } catch {
      // Without a bridge there is nothing to hear.
    }
  }
  try {
    stops.push(listenToCloseRequest(() => controller.saver.flush()));
  } catch {
    // As above.
  }
  return () => stops.forEach((stop) => stop());
}

export function App() {
  const controller = useMemo(() => new Controller({ invoke, applyTheme, pickFolder }), []);
  useEffect(() => {
    const stop = subscribe(controller);
    void controller.start();
    return stop;
  }, [controller]);
  return (
    <ControllerContext.Provider value={controller}>
      <Screens />
    </ControllerContext.Provider>
  );
}

// The Code page with a working folder shows its file tree and viewer beside
// the conversation; every other page shows the conversation alone.
function StageContent() {
  const state = useUiState();
  const folder = state.workspaces.code;
  if (state.page === 'code' && folder !== null) return <FolderSplit folder={folder} />;
  return <ConversationView />;
}

function Screens() {
  const state = useUiState();
  if (!state.ready) return <div class="blank" />;
  if (state.signInShown) return <SignInScreen baseUrl={state.baseUrl} />;
  return (
    <div class="layout">
      <Sidebar />
      {state.settingsOpen ? (
        <SettingsSlot />
      ) : (
        <main class="stage">
          <Backdrop />
          <div class="drag-strip" data-drag-region />
          <StageContent />
        </main>
      )}
    </div>
  );
}
