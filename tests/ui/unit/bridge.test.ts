import { invoke, GENERIC_ERROR } from '../../../ui/src/bridge';

// The window's handler as the page sees it, answering every call with `reply`.
function station(reply: () => Promise<unknown>) {
  (globalThis as { window?: unknown }).window = { webkit: { messageHandlers: { kavri: { postMessage: reply } } } };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('invoke', () => {
  it('resolves with the answer, its keys in the order the window wrote them', async () => {
    station(async () => '{"ok":{"machineName":"CAJA-1","appVersion":"1.0.0","a":[1,null]}}');
    const answer = await invoke('overview');
    expect(JSON.stringify(answer)).toBe('{"machineName":"CAJA-1","appVersion":"1.0.0","a":[1,null]}');
  });

  it.each([
    ['an answer of null', '{"ok":null}', { resolves: null }],
    ['an answer of false', '{"ok":false}', { resolves: false }],
    ['a failure, as its plain text', '{"error":"No existe el comando «x»."}', { rejects: 'No existe el comando «x».' }],
    ['a text that is no JSON', 'ok', { rejects: GENERIC_ERROR }],
    ['an empty object', '{}', { rejects: GENERIC_ERROR }],
    ['both keys', '{"ok":1,"error":"x"}', { rejects: GENERIC_ERROR }],
    ['a failure that is not a text', '{"error":{"message":"x"}}', { rejects: GENERIC_ERROR }],
    ['an array', '["ok"]', { rejects: GENERIC_ERROR }],
    ['a value rather than a text', { ok: 1 }, { rejects: GENERIC_ERROR }],
  ])('%s', async (_what, reply, outcome) => {
    station(async () => reply);
    if ('resolves' in outcome) await expect(invoke('c')).resolves.toBe(outcome.resolves);
    else await expect(invoke('c')).rejects.toBe(outcome.rejects);
  });

  it('rejects with the generic text when the handler rejects or is missing', async () => {
    station(async () => {
      throw new Error('the engine failed');
    });
    await expect(invoke('c')).rejects.toBe(GENERIC_ERROR);
    delete (globalThis as { window?: unknown }).window;
    (globalThis as { window?: unknown }).window = {};
    await expect(invoke('c')).rejects.toBe(GENERIC_ERROR);
  });
});
