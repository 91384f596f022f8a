import { afterEach, describe, expect, expectTypeOf, it } from 'vitest';
import {
  COMMAND_NAMES,
  EVENT_NAMES,
  errorText,
  invoke,
  listen,
  type CommandName,
  type EventName,
  type HostBridge,
} from './bridge';

function installHost(host: Partial<HostBridge>) {
  (globalThis as { window?: unknown }).window = { kestrova: host };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('bridge', () => {
  it('names every command and event once', () => {
    // The lists hold every name of the typed maps (checked by the compiler
    // when the page is built) and none twice; the core's test compares the
    // command list with its command table.
    expectTypeOf<Exclude<CommandName, (typeof COMMAND_NAMES)[number]>>().toBeNever();
    expectTypeOf<Exclude<EventName, (typeof EVENT_NAMES)[number]>>().toBeNever();
    expect(new Set(COMMAND_NAMES).size).toBe(COMMAND_NAMES.length);
    expect(new Set(EVENT_NAMES).size).toBe(EVENT_NAMES.length);
    for (const name of EVENT_NAMES) expect(name).toMatch(/^agent:[a-z]+$/);
    for (const name of COMMAND_NAMES) expect(name).toMatch(/^[a-z]+(_[a-z]+)*$/);
  });

  it('hands the call to the host and passes its rejection text on unchanged', async () => {
    const calls: [string, object][] = [];
    installHost({
      invoke: async (name, args) => {
        calls.push([name, args]);
        throw 'set_workspace: "page" must be text';
      },
    });
    const failure = await invoke('set_workspace', { page: 'work', path: null }).catch(errorText);
    expect(failure).toBe('set_workspace: "page" must be text');
    expect(calls).toEqual([['set_workspace', { page: 'work', path: null }]]);
  });

  it('gives back the host function that removes the listener', () => {
    let removed = 0;
    installHost({ listen: () => () => void removed++ });
    const stop = listen('agent:done', () => {});
    stop();
    expect(removed).toBe(1);
  });

  it('fails clearly outside the application window', () => {
    expect(() => invoke('get_settings', {})).toThrow('bridge is not available');
  });

  it('turns any rejection reason into text', () => {
    expect(errorText('plain')).toBe('plain');
    expect(errorText(new Error('boom'))).toBe('boom');
    expect(errorText(42)).toBe('42');
  });
});
