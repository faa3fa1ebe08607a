import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RecentTask } from '../../src/frame/recent-tasks';
import {
  averageResponseText,
  createDashboard,
  dashboardBadge,
  engineFromNative,
  engineFromTags,
  gibText,
  hardwareFromAnswer,
  hardwareTiles,
  initialDashboard,
  rowDurationText,
  rowRewardText,
  rowTypeText,
  taskFigures,
  type DashboardView,
} from '../../src/logic/dashboard';
import { ENGINE_TAGS_URL } from '../../src/logic/engine-tags';
import { pageTimers } from '../../src/logic/services';
import { FakeEngine } from './fake-engine';
import { FakeInvoke } from './fake-invoke';

const task = (status: string | undefined, durationMs?: number): RecentTask => ({ taskId: 't', status, durationMs, ts: 0 });

describe('average response time', () => {
  it.each<[string, RecentTask[], string]>([
    ['no tasks', [], '0ms'],
    ['completed tasks without a duration stay out', [task('completed'), task('completed', 0)], '0ms'],
    ['only completed tasks count', [task('started', 5000), task('rejected', 7000), task('completed', 400)], '400ms'],
    ['a mean under a second is rounded', [task('completed', 100), task('completed', 201)], '151ms'],
    ['from a second on, seconds with one decimal', [task('completed', 2000), task('completed', 2680)], '2.3s'],
    ['exactly one second', [task('completed', 1000)], '1.0s'],
    ['compared before rounding: 999.6 stays in ms', [task('completed', 999.2), task('completed', 1000)], '1000ms'],
    ['a half tenth goes away from zero', [task('completed', 2350)], '2.4s'],
  ])('%s', (_name, tasks, text) => {
    expect(averageResponseText(tasks)).toBe(text);
  });

  it('the figures count every entry, not only the listed ten', () => {
    const tasks = [
      ...Array.from({ length: 12 }, () => task('completed', 1000)),
      task('started'),
      task('processing'),
      task('rejected'), // neither active nor completed
      task(undefined),
    ];
    expect(taskFigures(tasks)).toEqual({ active: 2, completed: 12, average: '1.0s' });
  });
});

describe('dashboard badge', () => {
  it.each<[string | undefined, string, string]>([
    ['started', 'Running', 'amber'],
    ['processing', 'Running', 'amber'],
    ['completed', 'Completed', 'emerald'],
    ['rejected', 'Failed', 'rose'],
    ['failed', 'Failed', 'rose'], // any other backend word
    [undefined, 'Failed', 'rose'], // a backend element without a status
  ])('%s reads %s in %s', (status, text, tone) => {
    expect(dashboardBadge(status)).toEqual({ text, tone });
  });
});

describe('task row items', () => {
  it.each<[unknown, string | undefined]>([
    [undefined, undefined],
    [0, undefined],
    [NaN, undefined], // never "NaNms"
    [1000, 'Duration: 1.0s'],
    [2340, 'Duration: 2.3s'],
    [999.5, 'Duration: 999.5ms'], // unrounded under a second
    [12, 'Duration: 12ms'],
  ])('duration %s gives %s', (durationMs, text) => {
    expect(rowDurationText(durationMs)).toBe(text);
  });

  it.each<[unknown, string | undefined]>([
    [undefined, undefined],
    [0, undefined],
    ['', undefined],
    [NaN, undefined],
    ['0', '+0 QVX'], // a text "0" is present
    [1.5, '+1.5 QVX'],
    ['0.125000', '+0.125000 QVX'], // as it comes
  ])('reward %j gives %s', (reward, text) => {
    expect(rowRewardText(reward)).toBe(text);
  });

  it.each<[unknown, string]>([
    [undefined, 'Type: unknown'],
    ['', 'Type: unknown'],
    ['chat', 'Type: chat'],
  ])('type %j gives %s', (type, text) => {
    expect(rowTypeText(type)).toBe(text);
  });
});

describe('engine answers', () => {
  it.each<[string, unknown, ReturnType<typeof engineFromNative>]>([
    ['no answer', null, undefined],
    ['an object without running', { installed: true, models: [] }, undefined],
    ['a list', [{ running: true }], undefined],
    ['running false is kept even with models', { installed: false, running: false, models: [{ name: 'a', sizeHuman: '1.0 GB' }] }, {
      installed: false,
      running: false,
      models: [{ name: 'a', sizeHuman: '1.0 GB' }],
    }],
    ['an empty size text reads "—"', { installed: true, running: true, models: [{ name: 'q:7b', size: 0, sizeHuman: '' }] }, {
      installed: true,
      running: true,
      models: [{ name: 'q:7b', sizeHuman: '—' }],
    }],
    ['models that are no list count as none', { running: true, models: 'many' }, { installed: false, running: true, models: [] }],
  ])('%s', (_name, answer, status) => {
    expect(engineFromNative(answer)).toEqual(status);
  });

  it.each<[unknown, string]>([
    [0, '—'],
    [undefined, '—'],
    ['4000000000', '—'], // only numbers are sizes
    [1_073_741_824, '1.0 GB'],
    [1_342_177_280, '1.3 GB'], // 1.25 GiB: halves away from zero
    [4_683_087_332, '4.4 GB'],
    [1, '0.0 GB'],
  ])('the engine’s own size %j reads %s', (size, text) => {
    expect(gibText(size)).toBe(text);
  });

  it('the engine’s own list makes a running engine with its models in order', () => {
    expect(engineFromTags([{ name: 'b', size: 2_147_483_648 }, { name: 'a' }, 'junk'])).toEqual({
      installed: true,
      running: true,
      models: [
        { name: 'b', sizeHuman: '2.0 GB' },
        { name: 'a', sizeHuman: '—' },
        { name: '', sizeHuman: '—' },
      ],
    });
  });
});

describe('hardware figures', () => {
  it.each<[string, unknown, { cpu: string; ram: string; gpu: string; vram: string }]>([
    ['a full answer', { cpu: 'Ryzen 9', memory: 31.9, gpu: 'RTX 4090', gpuMemory: 24 }, { cpu: 'Ryzen 9', ram: '31.9 GB', gpu: 'RTX 4090', vram: '24 GB' }],
    ['no graphics card', { cpu: 'i5', memory: 15.9, gpu: '', gpuMemory: 0 }, { cpu: 'i5', ram: '15.9 GB', gpu: 'None', vram: 'N/A' }],
    ['memory 0', { cpu: 'i5', memory: 0, gpu: 'x', gpuMemory: 8 }, { cpu: 'i5', ram: '—', gpu: 'x', vram: '8 GB' }],
    ['missing figures never read "undefined"', { cpu: 'i5' }, { cpu: 'i5', ram: '—', gpu: 'None', vram: 'N/A' }],
    ['an empty cpu gives the whole unavailable set', { cpu: '', memory: 16, gpu: 'RTX', gpuMemory: 8 }, { cpu: 'Unavailable', ram: '—', gpu: 'N/A', vram: 'N/A' }],
    ['no answer gives it too', null, { cpu: 'Unavailable', ram: '—', gpu: 'N/A', vram: 'N/A' }],
  ])('%s', (_name, answer, tiles) => {
    expect(hardwareTiles(hardwareFromAnswer(answer))).toEqual(tiles);
  });
});

describe('dashboard loads', () => {
  let view: DashboardView;
  let native: FakeInvoke;
  let engine: FakeEngine;
  let warn: ReturnType<typeof vi.fn<(message: string, error: unknown) => void>>;

  const dashboard = () => createDashboard(view, { invoke: native.invoke, fetch: engine.fetch, timers: pageTimers, warn });

  beforeEach(() => {
    vi.useFakeTimers();
    view = initialDashboard();
    native = new FakeInvoke();
    engine = new FakeEngine();
    warn = vi.fn<(message: string, error: unknown) => void>();
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  it('starts its three loads together, each filling its own part', async () => {
    const info = native.defer('wallet:getInfo');
    const status = native.defer('dashboard:getOllamaStatus');
    const hardware = native.defer('dashboard:getHardwareSpecs');
    dashboard().show();
    expect(native.channels()).toEqual(['wallet:getInfo', 'dashboard:getOllamaStatus', 'dashboard:getHardwareSpecs']);

    hardware[0]?.resolve({ cpu: 'i7', memory: 32, gpu: '', gpuMemory: 0 });
    await vi.runAllTimersAsync();
    expect(view.hardwareLoading).toBe(false);
    expect(view.engineLoading).toBe(true);

    status[0]?.resolve({ installed: true, running: true, models: [] });
    info[0]?.resolve({ address: '0xabc' });
    await vi.runAllTimersAsync();
    expect(view).toMatchObject({ walletAddress: '0xabc', engineLoading: false, engine: { running: true } });
    expect(engine.urls).toEqual([]);
  });

  it.each<[string, unknown, string]>([
    ['the native side answers without an address', { address: null }, ''],
    ['an empty address', { address: '' }, ''],
    ['no answer', null, ''],
  ])('the wallet row keeps waiting when %s', async (_name, answer, address) => {
    native.answer('wallet:getInfo', answer);
    await dashboard().loadWallet();
    expect(view.walletAddress).toBe(address);
  });

  it('a native answer with running false is final: the engine is not asked', async () => {
    native.answer('dashboard:getOllamaStatus', { installed: false, running: false, models: [] });
    engine.reply(200, { models: [{ name: 'a' }] });
    await dashboard().loadEngine();
    expect(engine.urls).toEqual([]);
    expect(view.engine.running).toBe(false);
    expect(view.engineLoading).toBe(false);
  });

  it.each<[string, (n: FakeInvoke) => void, boolean]>([
    ['no answer (null)', (n) => n.answer('dashboard:getOllamaStatus', null), false],
    ['an answer without running', (n) => n.answer('dashboard:getOllamaStatus', { models: [] }), false],
    ['a failed call, which warns', (n) => n.reject('dashboard:getOllamaStatus', 'boom'), true],
  ])('%s asks the engine itself', async (_name, script, warns) => {
    script(native);
    engine.reply(200, { models: [{ name: 'qwen2.5:7b', size: 4_683_087_332 }] });
    await dashboard().loadEngine();
    expect(engine.urls).toEqual([ENGINE_TAGS_URL]);
    expect(view.engine).toEqual({ installed: true, running: true, models: [{ name: 'qwen2.5:7b', sizeHuman: '4.4 GB' }] });
    if (warns) expect(warn).toHaveBeenCalledWith('[Dashboard] IPC getOllamaStatus failed:', 'boom');
    else expect(warn).not.toHaveBeenCalled();
  });

  it.each<[string, (e: FakeEngine) => void]>([
    ['no connection', (e) => e.refuse()],
    ['a refusing status', (e) => e.reply(500, { models: [] })],
    ['a body that is not JSON', (e) => e.reply(200, '<html>')],
  ])('%s from the engine leaves the status as it was', async (_name, script) => {
    script(engine);
    await dashboard().loadEngine();
    expect(view.engine).toEqual({ installed: false, running: false, models: [] });
    expect(view.engineLoading).toBe(false);
  });

  it('a 2xx reply without models is a running engine without models', async () => {
    engine.reply(200, {});
    await dashboard().loadEngine();
    expect(view.engine).toEqual({ installed: true, running: true, models: [] });
  });

  it('the engine’s own read is abandoned after 3 s; a later reply changes nothing', async () => {
    engine.hang();
    const d = dashboard();
    const load = d.loadEngine();
    await vi.advanceTimersByTimeAsync(2_999);
    expect(view.engineLoading).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(view.engineLoading).toBe(false);
    await load;
    engine.answerLate({ models: [{ name: 'late' }] });
    await vi.runAllTimersAsync();
    expect(view.engine.running).toBe(false);
  });

  it('a reply just inside the 3 s counts', async () => {
    engine.hang();
    const load = dashboard().loadEngine();
    await vi.advanceTimersByTimeAsync(2_999);
    engine.answerLate({ models: [] });
    await load;
    expect(view.engine.running).toBe(true);
  });

  it('a refresh keeps the card’s content, spins meanwhile, and the answer replaces the status', async () => {
    native.answer('dashboard:getOllamaStatus', { installed: true, running: true, models: [{ name: 'a', sizeHuman: '1 GB' }] });
    const d = dashboard();
    await d.loadEngine();
    const pending = native.defer('dashboard:getOllamaStatus');
    const refresh = d.refreshEngine();
    expect(view).toMatchObject({ engineRefreshing: true, engineLoading: false, engine: { running: true } });
    pending[0]?.resolve({ installed: false, running: false, models: [] });
    await refresh;
    expect(view).toMatchObject({ engineRefreshing: false, engine: { running: false } });
  });

  it('the onboarding channel is asked only when the dashboard channel fails', async () => {
    native.answer('dashboard:getHardwareSpecs', null).answer('onboarding:getHardwareSpecs', { cpu: 'not asked' });
    await dashboard().loadHardware();
    expect(native.channels()).toEqual(['dashboard:getHardwareSpecs']);
    expect(view.hardware.cpu).toBe('Unavailable');

    native.reject('dashboard:getHardwareSpecs', 'x').answer('onboarding:getHardwareSpecs', { cpu: 'i9', memory: 64, gpu: 'g', gpuMemory: 12 });
    await dashboard().loadHardware();
    expect(view.hardware).toEqual({ cpu: 'i9', memory: 64, gpu: 'g', gpuMemory: 12 });

    native.reject('onboarding:getHardwareSpecs', 'y');
    await dashboard().loadHardware();
    expect(view.hardware).toEqual({ cpu: 'Unavailable', memory: 0, gpu: 'N/A', gpuMemory: 0 });
    expect(view.hardwareLoading).toBe(false);
  });
});
