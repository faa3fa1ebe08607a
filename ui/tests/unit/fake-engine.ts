// A scripted stand-in for the page's `fetch` of the local engine: answers with a status and a body, fails, or
// holds the request until its signal aborts it (or the test settles it).
import type { Fetch } from '../../src/logic/services';

export type EngineReply =
  | { kind: 'json'; status: number; body: unknown }
  | { kind: 'text'; status: number; body: string }
  | { kind: 'fail' }
  | { kind: 'hold' };

export class FakeEngine {
  readonly urls: string[] = [];
  reply: EngineReply = { kind: 'fail' };
  /** Settles a held request as if the engine answered late. */
  private held: ((body: unknown) => void)[] = [];

  readonly fetch: Fetch = (url, init) => {
    this.urls.push(url);
    const reply = this.reply;
    switch (reply.kind) {
      case 'fail':
        return Promise.reject(new TypeError('connection refused'));
      case 'json':
      case 'text':
        return Promise.resolve({
          ok: reply.status >= 200 && reply.status < 300,
          json: () =>
            reply.kind === 'json' ? Promise.resolve(structuredClone(reply.body)) : Promise.resolve().then(() => JSON.parse(reply.body)),
        });
      case 'hold':
        return new Promise((resolve, reject) => {
          init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
          this.held.push((body) => resolve({ ok: true, json: () => Promise.resolve(body) }));
        });
    }
  };

  answerLate(body: unknown): void {
    for (const settle of this.held) settle(body);
    this.held = [];
  }
}
