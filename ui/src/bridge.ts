// The command client. The window hands the page a script message handler
// named "kavri" whose postMessage answers a promise with a JSON text:
// {"ok": answer} or {"error": the command's failure text}.
//
// Outside the window (no handler) the page talks to the UI's test host: POST
// /cmd/{name} with the argument object, answered with the same text, and the
// events from the EventSource /events, both with the run's token from the
// page's URL (?token=… or #token=…). The window's policy blocks that path.

export const GENERIC_ERROR = 'Algo salió mal. Vuelve a intentarlo.';

interface KavriHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kavri?: KavriHandler } };
  }
}

// The answer of a reply text; throws the failure's text for {"error"}, and
// the generic sentence for anything that is neither form.
export function readReply<T = unknown>(reply: unknown): T {
  let parsed: unknown;
  try {
    parsed = typeof reply === 'string' ? JSON.parse(reply) : undefined;
  } catch {
    throw GENERIC_ERROR;
  }
  if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
    const keys = Object.keys(parsed);
    const fields = parsed as { ok?: unknown; error?: unknown };
    if (keys.length === 1 && keys[0] === 'ok') return fields.ok as T;
    if (keys.length === 1 && typeof fields.error === 'string') throw fields.error;
  }
  throw GENERIC_ERROR;
}

function hostToken(): string {
  const fromQuery = new URLSearchParams(window.location.search).get('token');
  return fromQuery ?? new URLSearchParams(window.location.hash.slice(1)).get('token') ?? '';
}

function hostUrl(path: string): string {
  return `${path}?token=${encodeURIComponent(hostToken())}`;
}

async function invokeHost(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  let reply: string;
  try {
    const res = await fetch(hostUrl(`/cmd/${encodeURIComponent(cmd)}`), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    reply = await res.text();
  } catch {
    throw GENERIC_ERROR;
  }
  return readReply(reply);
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
// command's own text (a plain string).
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.kavri;
  if (!handler) return (await invokeHost(cmd, args)) as T;
  let reply: unknown;
  try {
    reply = await handler.postMessage({ cmd, args });
  } catch {
    throw GENERIC_ERROR;
  }
  return readReply<T>(reply);
}

// The text that the page shows for a failure: a text unchanged, a script
// error by its message, anything else as the generic sentence.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e === '' ? GENERIC_ERROR : e;
  if (e instanceof Error) return e.message === '' ? GENERIC_ERROR : e.message;
  return GENERIC_ERROR;
}
