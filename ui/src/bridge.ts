// The command client. The window hands the page a script message handler
// named "kavri" whose postMessage answers a promise: the command's answer as a
// value, or a rejection carrying the command's failure text.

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

// Calls the command `cmd` with its named arguments. A failure rejects with the
// command's own text (a plain string) whatever form the window gave it.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.kavri;
  if (!handler) throw GENERIC_ERROR;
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
