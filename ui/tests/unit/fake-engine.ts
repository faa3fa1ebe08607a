// A scripted stand-in for the page's own reads of the local engine (`fetch` of its address): no request
// leaves the test process. A reply carries both `ok` and `status`, so one fake serves every screen that reads
// the engine.

type Script =
  | { kind: 'refuse' }
  | { kind: 'reply'; status: number; body: string }
  | { kind: 'hang' };

export interface EngineRequest {
  url: string;
  signal: AbortSignal;
}

export interface EngineResponse {
  ok: boolean;
  status: number;
  json(): Promise<unknown>;
}

export class FakeEngine {
  readonly requests: EngineRequest[] = [];
  private script: Script = { kind: 'refuse' };
  private held: ((body: unknown) => void)[] = [];

  get urls(): string[] {
    return this.requests.map((r) => r.url);
  }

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

  /**
   * Holds each request: it fails only when its signal is aborted, as a real fetch does, or the test answers
   * it with `answerLate`.
   */
  hang(): this {
    this.script = { kind: 'hang' };
    return this;
  }

  /** Answers every held request with status 200 and `body`, as if the engine answered late. */
  answerLate(body: unknown): void {
    for (const settle of this.held) settle(body);
    this.held = [];
  }

  readonly fetch = (url: string, init: { signal: AbortSignal }): Promise<EngineResponse> => {
    this.requests.push({ url, signal: init.signal });
    const script = this.script;
    switch (script.kind) {
      case 'refuse':
        return Promise.reject(new TypeError('Failed to fetch'));
      case 'reply':
        return Promise.resolve({
          ok: script.status >= 200 && script.status < 300,
          status: script.status,
          json: async () => JSON.parse(script.body) as unknown,
        });
      case 'hang':
        return new Promise((resolve, reject) => {
          init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
          this.held.push((body) => resolve({ ok: true, status: 200, json: () => Promise.resolve(body) }));
        });
    }
  };
}
