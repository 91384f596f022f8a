import { PAGE_TEXTS, greeting } from '../state/texts';
import { shownConversation } from '../state/types';
import { Composer } from './composer';
import { useUiState } from './context';
import { FolderPill } from './folder-pill';
import { Thread } from './thread';

export function ConversationView() {
  const state = useUiState();
  const conversation = shownConversation(state);
  const messages = conversation?.messages ?? [];
  if (messages.length === 0) {
    return (
      <div class="content hero-layout">
        <div class="hero">
          <h1 class="greeting">{greeting(new Date().getHours())}</h1>
          <p class="hero-subtitle">{PAGE_TEXTS[state.page].subtitle}</p>
          <Composer folderPill={<FolderPill />} />
        </div>
      </div>
    );
  }
  return (
    <div class="content thread-layout">
      <Thread conversationId={conversation!.id} messages={messages} />
      <Composer folderPill={<FolderPill />} />
    </div>
  );
}
