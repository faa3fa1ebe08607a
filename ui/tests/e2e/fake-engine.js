// @ts-check
// The local engine's port, as the page in the browser sees it: answered by the test, never reached.

export const ENGINE_TAGS = 'http://127.0.0.1:11434/api/tags';

/**
 * Answers the page's reads of the local engine with `body` (status 200) and records them; every other
 * request to the engine's port is aborted.
 * @param {import('playwright-core').Page} page
 * @param {unknown} body
 */
export async function fakeEngine(page, body) {
  /** @type {string[]} */
  const reads = [];
  await page.route('http://127.0.0.1:11434/**', (route) => {
    const url = route.request().url();
    reads.push(url);
    if (url !== ENGINE_TAGS || body === undefined) return route.abort('connectionrefused');
    return route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'access-control-allow-origin': '*' },
      body: JSON.stringify(body),
    });
  });
  return reads;
}
