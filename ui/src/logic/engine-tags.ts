// The page's own read of the local engine's model list, made when the native side cannot say whether the
// engine runs. The engine's address is fixed; nothing of the configuration is read.
import type { Fetch, Timers } from './services';

export const ENGINE_TAGS_URL = 'http://127.0.0.1:11434/api/tags';

/** After this long the read is abandoned, reply body included. */
export const ENGINE_READ_LIMIT_MS = 3_000;

/**
 * The elements of the reply's `models` (empty when the key is missing or holds no list), or undefined when
 * the engine did not answer with a 2xx JSON reply within the limit. Never rejects.
 */
export async function readEngineModels(fetch: Fetch, timers: Timers, limitMs = ENGINE_READ_LIMIT_MS): Promise<unknown[] | undefined> {
  const controller = new AbortController();
  let expire: () => void = () => {};
  // Raced as well as signalled, so that a request which does not honour the signal is still abandoned.
  const expired = new Promise<undefined>((resolve) => {
    expire = () => resolve(undefined);
  });
  const timer = timers.setTimeout(() => {
    controller.abort();
    expire();
  }, limitMs);

  const read = async (): Promise<unknown[] | undefined> => {
    const reply = await fetch(ENGINE_TAGS_URL, { signal: controller.signal });
    if (!reply.ok) return undefined;
    const body: unknown = await reply.json();
    const models = typeof body === 'object' && body !== null ? (body as { models?: unknown }).models : undefined;
    return Array.isArray(models) ? models : [];
  };

  try {
    return await Promise.race([read(), expired]);
  } catch {
    return undefined;
  } finally {
    timers.clearTimeout(timer);
  }
}
