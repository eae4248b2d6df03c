// The command client. The window hands the page a script message handler
// named "kavri" whose postMessage answers a promise: the command's answer as a
// value, or a rejection carrying the command's failure text.
//
// Outside the window (no handler) the page talks to the UI's test host: POST
// /cmd/{name} with the argument object, answered {"ok": answer} or
// {"error": text}, and the events from the EventSource /events, both with the
// run's token from the page's URL (?token=… or #token=…). The window's policy
// blocks that path.

export const GENERIC_ERROR = 'Algo salió mal. Vuelve a intentarlo.';

interface KavriHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kavri?: KavriHandler } };
  }
}

function messageOf(e: unknown): string | undefined {
  if (typeof e === 'object' && e !== null && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return undefined;
}

function hostToken(): string {
  const fromQuery = new URLSearchParams(window.location.search).get('token');
  return fromQuery ?? new URLSearchParams(window.location.hash.slice(1)).get('token') ?? '';
}

function hostUrl(path: string): string {
  return `${path}?token=${encodeURIComponent(hostToken())}`;
}

async function invokeHost(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  let body: unknown;
  try {
    const res = await fetch(hostUrl(`/cmd/${encodeURIComponent(cmd)}`), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    body = await res.json();
  } catch {
    throw GENERIC_ERROR;
  }
  if (typeof body === 'object' && body !== null) {
    if ('ok' in body) return (body as { ok: unknown }).ok;
    const error = (body as { error?: unknown }).error;
    if (typeof error === 'string') throw error;
  }
  throw GENERIC_ERROR;
}

// Outside the window: hands each of the test host's events to `deliver`
// with its payload as JSON text, as the window does. Nothing in the window.
export function listenToHost(deliver: (name: string, payload: string) => void): void {
  if (window.webkit?.messageHandlers?.kavri || typeof EventSource === 'undefined') return;
  const source = new EventSource(hostUrl('/events'));
  source.onmessage = (m: MessageEvent<string>) => {
    try {
      const { name, payload } = JSON.parse(m.data) as { name: string; payload: string };
      deliver(name, payload);
    } catch (e) {
      console.error(e);
    }
  };
}

// Calls the command `cmd` with its named arguments. A failure rejects with the
// command's own text (a plain string) whatever form the window gave it.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.kavri;
  if (!handler) return (await invokeHost(cmd, args)) as T;
  try {
    return (await handler.postMessage({ cmd, args })) as T;
  } catch (e) {
    if (typeof e === 'string') throw e;
    const text = messageOf(e);
    throw text !== undefined && text !== '' ? text : e;
  }
}

// The text that the page shows for a failure: a text unchanged, a script
// error by its message, anything else as the generic sentence.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e === '' ? GENERIC_ERROR : e;
  if (e instanceof Error) return e.message === '' ? GENERIC_ERROR : e.message;
  return GENERIC_ERROR;
}
