import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useMemo, useReducer, useRef } from 'preact/hooks';
import { invoke } from '../bridge';
import { Icon } from '../icons';
import { userEmail } from '../state/people';
import {
  SettingsModel,
  THEMES,
  thisComputer,
  type ActionKey,
  type SettingsFields,
  type ThemeChoice,
} from '../state/settings';
import { DEFAULT_BASE_URL } from '../state/types';
import { useController, useUiState } from './context';

// The settings screen beside the sidebar: appearance, standing grants,
// memories, the server and the account, with one toast for the results.
export function SettingsSlot() {
  const controller = useController();
  const ui = useUiState();
  const model = useMemo(
    () =>
      new SettingsModel({
        invoke,
        user: () => controller.state.user,
        baseUrl: () => controller.state.baseUrl,
        setTheme: (theme) => controller.setTheme(theme),
        setBaseUrl: (baseUrl) => controller.setBaseUrl(baseUrl),
        refreshUser: () => controller.refreshUser(),
        signedOut: () => controller.signedOut(),
      }),
    [controller],
  );
  const [, rerender] = useReducer((count: number) => count + 1, 0);
  useEffect(() => {
    const stop = model.store.subscribe(() => rerender(undefined));
    model.open();
    return () => {
      stop();
      model.dispose();
    };
  }, [model]);
  // A replaced user record brings its own memories.
  const seenUser = useRef(ui.user);
  useEffect(() => {
    if (ui.user === seenUser.current) return;
    seenUser.current = ui.user;
    void model.loadMemories();
  }, [ui.user]);

  const state = model.state;
  const user = ui.user;
  const field = (key: keyof SettingsFields) => ({
    value: state.fields[key],
    onInput: (event: Event) => model.setField(key, (event.currentTarget as HTMLInputElement).value),
  });
  const action = (key: ActionKey, label: string, kind: 'primary' | 'danger' | 'plain' = 'primary') => (
    <button
      type="button"
      class={`settings-button ${kind}`}
      disabled={model.disabled(key)}
      aria-busy={state.busy === key ? 'true' : undefined}
      onClick={() => void model.run(key)}
    >
      {label}
    </button>
  );
  // Enter in a field runs the action its row belongs to, when it may run.
  const onEnter = (key: ActionKey) => (event: JSX.TargetedKeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter' && !event.isComposing && !model.disabled(key)) void model.run(key);
  };

  return (
    <section class="settings" aria-label="Settings">
      <div class="settings-column">
        <header class="settings-head" data-drag-region>
          <div>
            <h1>Settings</h1>
            <p>Manage your account and how Kestrova Work behaves.</p>
          </div>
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

        <Section title="Appearance" note="Choose how Kestrova Work looks across the app." bare>
          <div class="theme-grid">
            {THEMES.map((theme) => (
              <ThemeCard key={theme.id} theme={theme} active={ui.theme === theme.id} onChoose={() => model.chooseTheme(theme.id)} />
            ))}
          </div>
        </Section>

        <Section
          title="Permissions"
          note={`Reads inside your working folder are free. Writes, edits and commands ask first — unless you granted a standing "Always allow" this session.`}
        >
          <div class="settings-group">
            <div class="settings-label">
              <Icon name="shield" size={16} />
              <span>Standing grants</span>
            </div>
            {state.grants.length === 0 ? (
              <p class="settings-note">None. Every write and command will ask.</p>
            ) : (
              <>
                <ul class="settings-list grants">
                  {state.grants.map((grant) => (
                    <li key={grant}>
                      <code>{grant}</code>
                      <button
                        type="button"
                        class="settings-button plain small"
                        aria-label={`Revoke ${grant}`}
                        onClick={() => void model.revokeGrant(grant)}
                      >
                        Revoke
                      </button>
                    </li>
                  ))}
                </ul>
                <div>{action('grants', 'Revoke all', 'plain')}</div>
              </>
            )}
          </div>
        </Section>

        {user !== null && (
          <Section
            title="Memory"
            note="What Kestrova remembers about you, shared with the website. These are applied to every chat here too."
          >
            {state.memories === null ? (
              <p class="settings-note">Loading…</p>
            ) : state.memories.length === 0 ? (
              <p class="settings-note">
                Nothing stored yet. Kestrova picks up durable facts as you chat, on the website and here.
              </p>
            ) : (
              <ul class="settings-list memories">
                {state.memories.map((memory, index) => (
                  <li key={`${memory.id}:${index}`}>{memory.content}</li>
                ))}
              </ul>
            )}
          </Section>
        )}

        <Section
          title="Server"
          note={`Where inference comes from. Files and commands always run locally on ${thisComputer(navigator.userAgent)}, whatever this is set to.`}
        >
          <div class="settings-group">
            <label class="settings-label" for="settings-server">
              Kestrova server
            </label>
            <div class="settings-row">
              <input
                id="settings-server"
                class="settings-field"
                type="text"
                spellcheck={false}
                autocomplete="off"
                placeholder={DEFAULT_BASE_URL}
                onKeyDown={onEnter('server')}
                {...field('server')}
              />
              {action('server', 'Save')}
            </div>
          </div>
        </Section>

        {user !== null ? (
          <>
            <Section title="Account" note="Update your display name, email, and password.">
              <div class="settings-group">
                <label class="settings-label" for="settings-name">
                  Display name
                </label>
                <div class="settings-row">
                  <input
                    id="settings-name"
                    class="settings-field"
                    type="text"
                    autocomplete="name"
                    placeholder="Your name"
                    onKeyDown={onEnter('name')}
                    {...field('name')}
                  />
                  {action('name', 'Save')}
                </div>
              </div>
              <div class="settings-group">
                <label class="settings-label" for="settings-email">
                  Email
                </label>
                <p class="settings-note">
                  Current: <code>{userEmail(user)}</code>
                </p>
                <input
                  id="settings-email"
                  class="settings-field"
                  type="email"
                  autocomplete="email"
                  placeholder="you@example.com"
                  {...field('newEmail')}
                />
                <input
                  class="settings-field"
                  type="password"
                  aria-label="Current password for the email change"
                  autocomplete="current-password"
                  placeholder="Current password"
                  onKeyDown={onEnter('email')}
                  {...field('emailPassword')}
                />
                <div>{action('email', 'Change email')}</div>
              </div>
              <div class="settings-group">
                <label class="settings-label" for="settings-password">
                  Password
                </label>
                <input
                  id="settings-password"
                  class="settings-field"
                  type="password"
                  autocomplete="current-password"
                  placeholder="Current password"
                  {...field('currentPassword')}
                />
                <input
                  class="settings-field"
                  type="password"
                  aria-label="New password"
                  autocomplete="new-password"
                  placeholder="New password (min 8 chars)"
                  {...field('newPassword')}
                />
                <input
                  class="settings-field"
                  type="password"
                  aria-label="Confirm new password"
                  autocomplete="new-password"
                  placeholder="Confirm new password"
                  onKeyDown={onEnter('password')}
                  {...field('confirmPassword')}
                />
                <div>{action('password', 'Change password')}</div>
              </div>
            </Section>

            <Section
              title="Danger Zone"
              note="Permanently delete your account and all associated data. This cannot be undone."
              danger
            >
              <div class="settings-group">
                <label class="settings-label" for="settings-delete">
                  Enter your password to confirm
                </label>
                <input
                  id="settings-delete"
                  class="settings-field"
                  type="password"
                  autocomplete="current-password"
                  placeholder="Current password"
                  {...field('deletePassword')}
                />
                <DeleteButtons model={model} />
              </div>
            </Section>
          </>
        ) : (
          <Section title="Account" note="You're using Kestrova Work as a guest.">
            <p class="settings-guest">
              Sign in to sync your chats and lift the guest rate limit. Use the account button at the bottom of the
              sidebar.
            </p>
          </Section>
        )}
      </div>
      {state.toast !== null && (
        <div class={state.toast.error ? 'toast error' : 'toast'} role={state.toast.error ? 'alert' : 'status'}>
          {state.toast.text}
        </div>
      )}
    </section>
  );
}

function DeleteButtons({ model }: { model: SettingsModel }) {
  const state = model.state;
  if (!state.deleteConfirming) {
    return (
      <div class="settings-row buttons">
        <button
          type="button"
          class="settings-button danger"
          disabled={state.fields.deletePassword === ''}
          onClick={() => model.setDeleteConfirming(true)}
        >
          Delete account
        </button>
      </div>
    );
  }
  return (
    <div class="settings-row buttons">
      <button
        type="button"
        class="settings-button danger"
        disabled={model.disabled('delete')}
        ref={(button) => button?.focus()}
        onClick={() => void model.run('delete')}
      >
        Yes, delete everything
      </button>
      <button type="button" class="settings-button cancel" onClick={() => model.setDeleteConfirming(false)}>
        Cancel
      </button>
    </div>
  );
}

function Section(props: { title: string; note: string; danger?: boolean; bare?: boolean; children: ComponentChildren }) {
  const id = `section-${props.title.toLowerCase().replace(/\s+/g, '-')}`;
  return (
    <section class={props.danger ? 'settings-section danger' : 'settings-section'} aria-labelledby={id}>
      <h2 id={id}>{props.title}</h2>
      <p class="settings-explain">{props.note}</p>
      {props.bare ? props.children : <div class="settings-card">{props.children}</div>}
    </section>
  );
}

function ThemeCard({ theme, active, onChoose }: { theme: ThemeChoice; active: boolean; onChoose: () => void }) {
  return (
    <button type="button" class="theme-card" aria-pressed={active} onClick={onChoose}>
      <span class="theme-preview" style={{ background: theme.background }} aria-hidden="true">
        <span class="bar long" style={{ background: theme.foreground }} />
        <span class="bar short" style={{ background: theme.foreground }} />
        <span class="dot" style={{ background: theme.accent }} />
      </span>
      <span class="theme-title">
        <span class="theme-label">{theme.label}</span>
        {active && <span class="theme-active">Active</span>}
      </span>
      <span class="theme-description">{theme.description}</span>
    </button>
  );
}
