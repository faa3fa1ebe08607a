// A scripted stand-in for the page's own read of the local engine: no request leaves the test process.
import type { EngineReply } from '../../src/onboarding/flow';

type Script =
  | { kind: 'refuse' }
  | { kind: 'reply'; status: number; body: string }
  | { kind: 'hang' };

export class FakeEngine {
  readonly requests: { url: string; signal: AbortSignal }[] = [];
  private script: Script = { kind: 'refuse' };

  /** No engine listening: every request fails as a refused connection does. */
  refuse(): this {
    this.script = { kind: 'refuse' };
    return this;
  }

  /** Answers with `status` and `body` (an object is sent as JSON, a text as it is). */
  reply(status: number, body: unknown): this {
    this.script = { kind: 'reply', status, body: typeof body === 'string' ? body : JSON.stringify(body) };
    return this;
  }

  /** Never answers; the request fails only when its signal is aborted, as a real fetch does. */
  hang(): this {
    this.script = { kind: 'hang' };
    return this;
  }

  readonly fetch = (url: string, init: { signal: AbortSignal }): Promise<EngineReply> => {
    this.requests.push({ url, signal: init.signal });
    const script = this.script;
    switch (script.kind) {
      case 'refuse':
        return Promise.reject(new TypeError('Failed to fetch'));
      case 'reply':
        return Promise.resolve({ status: script.status, json: async () => JSON.parse(script.body) as unknown });
      case 'hang':
        return new Promise((_, reject) => {
          init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        });
    }
  };
}
