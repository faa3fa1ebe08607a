import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { barWidth } from '../../src/logic/figures';
import {
  applyEngineAnswer,
  applyMetricsAnswer,
  createMetricsScreen,
  initialMetrics,
  METRICS_POLL_MS,
  webViewCores,
  type MetricsValues,
} from '../../src/logic/metrics';
import { pageTimers } from '../../src/logic/services';
import { FakeEngine } from './fake-engine';
import { FakeInvoke } from './fake-invoke';

const SAMPLE = { cpuCores: 16, cpuPercent: 12.3, memoryPercent: 43.3, memoryTotalGb: 31.9, memoryUsedGb: 13.8 };

describe('metrics figures', () => {
  it.each<[unknown, string]>([
    [42.5, '42.5%'],
    [100, '100%'],
    [150, '100%'], // the bar clips; the figure shows 150
    [-5, '0%'],
    [NaN, '0%'],
    [undefined, '0%'],
  ])('a bar for %s fills %s', (percent, width) => {
    expect(barWidth(percent)).toBe(width);
  });

  it.each<[string, unknown, Partial<MetricsValues>]>([
    ['a full answer sets every value', SAMPLE, SAMPLE],
    ['missing keys take their fallbacks', { cpuPercent: 5 }, { cpuPercent: 5, cpuCores: 8, memoryTotalGb: 0, memoryUsedGb: 0, memoryPercent: 0 }],
    ['values that are no numbers count as missing', { cpuPercent: 'high', cpuCores: null, memoryUsedGb: NaN }, { cpuPercent: 0, cpuCores: 8, memoryUsedGb: 0 }],
    ['a CPU percentage above 100 is kept as it comes', { cpuPercent: 137.5 }, { cpuPercent: 137.5 }],
  ])('%s', (_name, answer, expected) => {
    const values = { ...initialMetrics(8), ...SAMPLE };
    applyMetricsAnswer(values, answer, 8);
    expect(values).toMatchObject(expected);
  });

  it('an empty answer changes nothing', () => {
    const values = { ...initialMetrics(8), ...SAMPLE };
    applyMetricsAnswer(values, null, 8);
    expect(values).toMatchObject(SAMPLE);
  });

  it.each<[unknown, number]>([
    [{ hardwareConcurrency: 12 }, 12],
    [{}, 0],
    [undefined, 0],
  ])('the web view’s processor count of %j is %s', (nav, cores) => {
    expect(webViewCores(nav as { hardwareConcurrency?: number })).toBe(cores);
  });

  it.each<[string, unknown, boolean, string]>([
    ['not running, even with models', { running: false, models: [{ name: 'a' }] }, false, 'N/A'],
    ['running without models', { running: true, models: [] }, true, 'No models'],
    ['running with a missing list', { running: true }, true, 'No models'],
    ['running with models, in order', { running: true, models: [{ name: 'b:7b' }, { name: 'a' }] }, true, 'b:7b, a'],
    ['names that are no texts are left out', { running: true, models: [{ size: 1 }, { name: 'a' }] }, true, 'a'],
    ['a missing running counts as false', { models: [{ name: 'a' }] }, false, 'N/A'],
  ])('engine answer %s', (_name, answer, running, text) => {
    const values = initialMetrics(0);
    applyEngineAnswer(values, answer);
    expect([values.engineRunning, values.modelText]).toEqual([running, text]);
  });
});

describe('metrics screen visit', () => {
  let values: MetricsValues;
  let native: FakeInvoke;
  let engine: FakeEngine;

  const screen = () => createMetricsScreen(values, { invoke: native.invoke, fetch: engine.fetch, timers: pageTimers, cores: 4 });
  const polls = () => native.count('dashboard:getSystemMetrics');

  beforeEach(() => {
    vi.useFakeTimers();
    values = initialMetrics(4);
    native = new FakeInvoke().answer('dashboard:getSystemMetrics', SAMPLE).answer('dashboard:getOllamaStatus', { running: true, models: [] });
    engine = new FakeEngine();
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  it('polls every 5 s only once both first loads have finished, and not after leaving', async () => {
    const status = native.defer('dashboard:getOllamaStatus');
    const s = screen();
    void s.open();
    expect(native.channels()).toEqual(['dashboard:getSystemMetrics', 'dashboard:getOllamaStatus']);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(polls()).toBe(1); // the engine query is still out

    status[0]?.resolve({ running: true, models: [{ name: 'm' }] });
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(METRICS_POLL_MS - 1);
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(polls()).toBe(2);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(polls()).toBe(4);
    expect(native.count('dashboard:getOllamaStatus')).toBe(1); // the engine is asked once per visit

    s.leave();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(polls()).toBe(4);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a failed first load starts the poll all the same', async () => {
    native.reject('dashboard:getSystemMetrics', 'sampling task cancelled');
    await screen().open();
    await vi.advanceTimersByTimeAsync(METRICS_POLL_MS);
    expect(polls()).toBe(2);
    expect(values).toMatchObject({ cpuPercent: 0, cpuCores: 4 });
  });

  it('leaving before the first loads have finished leaves no poll behind', async () => {
    const metrics = native.defer('dashboard:getSystemMetrics');
    const s = screen();
    const opened = s.open();
    s.leave();
    metrics[0]?.resolve(SAMPLE);
    await opened;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(polls()).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('the poll does not wait for a slow call; answers overwrite in arrival order', async () => {
    await screen().open();
    const slow = native.defer('dashboard:getSystemMetrics');
    await vi.advanceTimersByTimeAsync(3 * METRICS_POLL_MS);
    expect(polls()).toBe(4);
    slow[2]?.resolve({ ...SAMPLE, cpuPercent: 3 });
    slow[0]?.resolve({ ...SAMPLE, cpuPercent: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(values.cpuPercent).toBe(1);
  });

  it('an empty engine answer changes nothing and does not ask the engine', async () => {
    native.answer('dashboard:getOllamaStatus', null);
    engine.reply(200, { models: [{ name: 'direct' }] });
    await screen().open();
    expect(engine.urls).toEqual([]);
    expect([values.engineRunning, values.modelText]).toEqual([false, 'N/A']);
  });

  it.each<[string, (e: FakeEngine) => void, boolean, string]>([
    ['the engine lists models', (e) => e.reply(200, { models: [{ name: 'a' }, { name: 'b' }] }), true, 'a, b'],
    ['the engine lists none', (e) => e.reply(200, {}), true, 'No models'],
    ['the engine is unreachable', (e) => e.refuse(), false, 'N/A'],
    ['the engine refuses', (e) => e.reply(503, {}), false, 'N/A'],
    ['the engine’s body is no JSON', (e) => e.reply(200, 'nope'), false, 'N/A'],
  ])('a refused engine-status call asks the engine itself: %s', async (_name, script, running, text) => {
    native.reject('dashboard:getOllamaStatus', 'down');
    script(engine);
    await screen().open();
    expect(engine.urls).toHaveLength(1);
    expect([values.engineRunning, values.modelText]).toEqual([running, text]);
  });

  it('the engine’s own read is abandoned after 3 s, and the poll then starts', async () => {
    native.reject('dashboard:getOllamaStatus', 'down');
    engine.hang();
    void screen().open();
    await vi.advanceTimersByTimeAsync(3_000);
    engine.answerLate({ models: [{ name: 'late' }] });
    await vi.advanceTimersByTimeAsync(METRICS_POLL_MS);
    expect([values.engineRunning, values.modelText]).toEqual([false, 'N/A']);
    expect(polls()).toBe(2);
  });
});
