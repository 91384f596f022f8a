import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { Backdrop } from '../backdrop';
import { Icon } from '../icons';
import { submitSignIn, type SignInFields, type SignInMode } from '../state/sign-in';
import { DEFAULT_BASE_URL } from '../state/types';
import { useController } from './context';

const TEXTS = {
  login: {
    title: 'Welcome back.',
    subtitle: 'Sign in to carry your chats and plan across devices.',
    submit: 'Sign in',
    question: 'New to Kestrova?',
    link: 'Create an account',
    passwordHint: 'current-password',
  },
  register: {
    title: 'Create your account.',
    subtitle: 'It takes a few seconds and keeps your history in sync.',
    submit: 'Create account',
    question: 'Already have one?',
    link: 'Sign in',
    passwordHint: 'new-password',
  },
} as const;

export function SignInScreen({ baseUrl }: { baseUrl: string }) {
  const controller = useController();
  const [mode, setMode] = useState<SignInMode>('login');
  const [fields, setFields] = useState<SignInFields>({ name: '', email: '', password: '', server: baseUrl });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [serverShown, setServerShown] = useState(false);
  const texts = TEXTS[mode];
  const emailField = useRef<HTMLInputElement>(null);
  useEffect(() => emailField.current?.focus(), []);

  const field = (key: keyof SignInFields) => ({
    value: fields[key],
    onInput: (event: Event) => {
      const value = (event.currentTarget as HTMLInputElement).value;
      setFields((current) => ({ ...current, [key]: value }));
    },
  });

  const run = async (action: SignInMode | 'guest') => {
    if (busy) return;
    setBusy(true);
    setError(null);
    const outcome = await submitSignIn(invoke, action, fields, baseUrl);
    if (outcome.ok) {
      await controller.finishSignIn(outcome.user, outcome.guest, outcome.baseUrl);
      return;
    }
    setError(outcome.error);
    setBusy(false);
  };

  return (
    <main class="auth-screen">
      <Backdrop />
      <div class="drag-strip" data-drag-region />
      <div class="auth-scroll">
        <section class="auth-card" aria-labelledby="auth-title">
          <div class="auth-brand">
            <Icon name="logo" size={26} class="brand-mark" />
            <span>Kestrova Work</span>
          </div>
          <h1 class="auth-title" id="auth-title">
            {texts.title}
          </h1>
          <p class="auth-subtitle">{texts.subtitle}</p>
          {error !== null && (
            <p class="auth-error" role="alert">
              {error}
            </p>
          )}
          <form
            class="auth-form"
            onSubmit={(event) => {
              event.preventDefault();
              void run(mode);
            }}
          >
            {mode === 'register' && (
              <label class="auth-field">
                <span>Name</span>
                <input name="name" type="text" required autocomplete="name" placeholder="Ada Lindqvist" {...field('name')} />
              </label>
            )}
            <label class="auth-field">
              <span>Email</span>
              <input ref={emailField} name="email" type="email" required autocomplete="email" placeholder="ada@example.com" {...field('email')} />
            </label>
            <label class="auth-field">
              <span>Password</span>
              <input name="password" type="password" required autocomplete={texts.passwordHint} placeholder="••••••••" {...field('password')} />
            </label>
            {serverShown && (
              <label class="auth-field">
                <span>Server</span>
                <input name="server" type="text" spellcheck={false} autocomplete="off" placeholder={DEFAULT_BASE_URL} {...field('server')} />
              </label>
            )}
            <button type="submit" class="auth-submit" disabled={busy}>
              {busy ? 'One moment…' : texts.submit}
            </button>
          </form>
          <p class="auth-switch">
            {texts.question}{' '}
            <button
              type="button"
              class="link-button"
              onClick={() => {
                setMode(mode === 'login' ? 'register' : 'login');
                setError(null);
              }}
            >
              {texts.link}
            </button>
          </p>
          <div class="auth-divider" aria-hidden="true">
            <span>or</span>
          </div>
          <button type="button" class="auth-guest" disabled={busy} onClick={() => void run('guest')}>
            Continue as guest
          </button>
          <button type="button" class="auth-server-link link-button" aria-expanded={serverShown} onClick={() => setServerShown(!serverShown)}>
            {serverShown ? 'Hide server settings' : 'Use a different server'}
          </button>
        </section>
      </div>
    </main>
  );
}
