import { useRef, useState } from 'preact/hooks';
import { Icon, type IconName } from '../icons';
import { historyEntries } from '../state/conversations';
import { displayName, initials, userEmail } from '../state/people';
import { PAGE_TEXTS } from '../state/texts';
import { activeId, PAGES, type PageId } from '../state/types';
import { useController, useUiState } from './context';
import { useDismiss } from './dismiss';

const PAGE_ICONS: Record<PageId, IconName> = { chat: 'chat', work: 'work', code: 'code' };

export function Sidebar() {
  const controller = useController();
  const state = useUiState();
  const collapsed = state.sidebarCollapsed;
  const current = activeId(state);
  const entries = historyEntries(state.conversations);
  return (
    <nav class="sidebar" data-collapsed={collapsed ? 'true' : undefined} aria-label="Sidebar">
      <div class="sidebar-head" data-drag-region>
        {!collapsed && (
          <div class="brand">
            <Icon name="logo" size={22} class="brand-mark" />
            <span class="brand-name">Kestrova</span>
          </div>
        )}
        <button
          type="button"
          class="icon-button"
          title={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
          aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
          aria-expanded={!collapsed}
          onClick={() => controller.toggleSidebar()}
        >
          <Icon name="sidebar" size={18} />
        </button>
      </div>
      <button
        type="button"
        class="new-chat"
        title={collapsed ? 'New chat' : undefined}
        aria-label="New chat"
        onClick={() => controller.newConversation()}
      >
        <Icon name="newChat" size={18} />
        {!collapsed && <span>New chat</span>}
      </button>
      <ul class="pages">
        {PAGES.map((page) => {
          const label = PAGE_TEXTS[page].label;
          const selected = page === state.page;
          return (
            <li key={page}>
              <button
                type="button"
                class="page-item"
                aria-current={selected ? 'page' : undefined}
                title={collapsed ? label : undefined}
                aria-label={label}
                onClick={() => controller.switchPage(page)}
              >
                <Icon name={PAGE_ICONS[page]} size={18} />
                {!collapsed && <span class="page-label">{label}</span>}
                {!collapsed && selected && <span class="page-dot" aria-hidden="true" />}
              </button>
            </li>
          );
        })}
      </ul>
      {collapsed ? (
        <div class="history-filler" />
      ) : (
        <section class="history" aria-labelledby="history-label">
          <h2 id="history-label" class="history-label">
            History
          </h2>
          {entries.length === 0 && <p class="history-empty">No chats yet</p>}
          <ul class="history-list">
            {entries.map((conversation) => (
              <li
                key={conversation.id}
                class="history-row"
                aria-current={conversation.id === current && conversation.page === state.page ? 'true' : undefined}
              >
                <button
                  type="button"
                  class="history-open"
                  onClick={() => controller.selectConversation(conversation.id)}
                >
                  {conversation.title || 'Untitled'}
                </button>
                <button
                  type="button"
                  class="history-delete"
                  title="Delete chat"
                  aria-label="Delete chat"
                  onClick={() => controller.deleteConversation(conversation.id)}
                >
                  <Icon name="trash" size={13} />
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <SidebarFoot collapsed={collapsed} />
    </nav>
  );
}

function SidebarFoot({ collapsed }: { collapsed: boolean }) {
  const controller = useController();
  const state = useUiState();
  const [menuOpen, setMenuOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  useDismiss(menuOpen, () => setMenuOpen(false), [button, menu], button);

  if (state.user === null && !state.guest) {
    return (
      <div class="sidebar-foot">
        <button type="button" class="sign-in-button" title={collapsed ? 'Sign in' : undefined} onClick={() => controller.showSignIn()}>
          {collapsed ? <Icon name="door" size={16} /> : 'Sign in'}
        </button>
      </div>
    );
  }
  const name = displayName(state.user);
  const choose = (action: () => void) => {
    setMenuOpen(false);
    action();
  };
  return (
    <div class="sidebar-foot">
      {menuOpen && (
        <div class="menu account-menu" role="menu" ref={menu} aria-label="Account">
          <button type="button" role="menuitem" class="menu-entry" onClick={() => choose(() => controller.openSettings())}>
            <Icon name="gear" size={16} />
            Settings
          </button>
          <div class="menu-separator" role="separator" />
          {state.user !== null ? (
            <button type="button" role="menuitem" class="menu-entry danger" onClick={() => choose(() => void controller.signOut())}>
              <Icon name="door" size={16} />
              Log out
            </button>
          ) : (
            <button type="button" role="menuitem" class="menu-entry" onClick={() => choose(() => controller.showSignIn())}>
              <Icon name="door" size={16} />
              Sign in
            </button>
          )}
        </div>
      )}
      <button
        type="button"
        class="account-button"
        ref={button}
        title={collapsed ? name : undefined}
        aria-label={collapsed ? name : undefined}
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={() => setMenuOpen((open) => !open)}
      >
        <span class="avatar" aria-hidden="true">
          {initials(name)}
        </span>
        {!collapsed && (
          <span class="account-text">
            <span class="account-name">{name}</span>
            <span class="account-email">{state.user !== null ? userEmail(state.user) : 'Guest session'}</span>
          </span>
        )}
      </button>
    </div>
  );
}
