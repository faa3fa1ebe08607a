// The system metrics screen: its values, the load sample and the engine query of a visit, and the 5 s poll
// that runs only while the screen is shown.
import { readEngineModels } from './engine-tags';
import { fieldsOf, finiteOr, textOr } from './figures';
import type { Fetch, Invoke, Timers } from './services';

export const METRICS_POLL_MS = 5_000;
export const PROVIDER_TEXT = 'Local AI';
/** Fixed: it does not follow the agent's configured backend. */
export const BACKEND_TEXT = '127.0.0.1:6000';

export interface MetricsValues {
  cpuPercent: number;
  cpuCores: number;
  memoryUsedGb: number;
  memoryTotalGb: number;
  memoryPercent: number;
  engineRunning: boolean;
  modelText: string;
}

/** `cores` is the web view's count of logical processors, 0 when it gives none. */
export function initialMetrics(cores: number): MetricsValues {
  return {
    cpuPercent: 0,
    cpuCores: cores,
    memoryUsedGb: 0,
    memoryTotalGb: 0,
    memoryPercent: 0,
    engineRunning: false,
    modelText: 'N/A',
  };
}

/** The web view's logical-processor count, 0 when it gives none. */
export function webViewCores(nav: { hardwareConcurrency?: number } | undefined): number {
  return finiteOr(nav?.hardwareConcurrency, 0);
}

/** Applies a metrics answer; every missing key takes its fallback. An empty answer changes nothing. */
export function applyMetricsAnswer(values: MetricsValues, answer: unknown, cores: number): void {
  if (answer === null || answer === undefined) return;
  const a = fieldsOf(answer);
  values.cpuPercent = finiteOr(a.cpuPercent, 0);
  values.cpuCores = finiteOr(a.cpuCores, cores);
  values.memoryTotalGb = finiteOr(a.memoryTotalGb, 0);
  values.memoryUsedGb = finiteOr(a.memoryUsedGb, 0);
  values.memoryPercent = finiteOr(a.memoryPercent, 0);
}

/** The text names of a model list, in its order; entries without a name are left out. */
function modelNames(models: unknown): string[] {
  if (!Array.isArray(models)) return [];
  return models.map((m) => textOr(fieldsOf(m).name, '')).filter((name) => name !== '');
}

/** Applies an engine-status answer (not null): running or not, and the model text that goes with it. */
export function applyEngineAnswer(values: MetricsValues, answer: unknown): void {
  const a = fieldsOf(answer);
  values.engineRunning = a.running === true;
  const names = values.engineRunning ? modelNames(a.models) : [];
  values.modelText = names.length > 0 ? names.join(', ') : values.engineRunning ? 'No models' : 'N/A';
}

/** Applies the engine's own model list: the engine runs. */
export function applyEngineTags(values: MetricsValues, models: readonly unknown[]): void {
  const names = modelNames(models);
  values.engineRunning = true;
  values.modelText = names.length > 0 ? names.join(', ') : 'No models';
}

export interface MetricsServices {
  invoke: Invoke;
  fetch: Fetch;
  timers: Timers;
  /** The web view's logical-processor count. */
  cores: number;
}

export interface MetricsScreen {
  /** Opening: the first loads together, then the poll once both have finished. */
  open(): Promise<void>;
  /** Leaving: stops the poll, and keeps it from starting when the first loads are still out. */
  leave(): void;
}

export function createMetricsScreen(values: MetricsValues, services: MetricsServices): MetricsScreen {
  const { invoke, fetch, timers, cores } = services;
  let left = false;
  let poll: unknown;

  async function loadMetrics(): Promise<void> {
    try {
      applyMetricsAnswer(values, await invoke('dashboard:getSystemMetrics'), cores);
    } catch {
      // The figures stay; the bridge has written the failure to the console.
    }
  }

  async function queryEngine(): Promise<void> {
    let answer: unknown;
    try {
      answer = await invoke('dashboard:getOllamaStatus');
    } catch {
      // Only a refused call asks the engine itself; an empty answer does not.
      const models = await readEngineModels(fetch, timers);
      if (models) applyEngineTags(values, models);
      return;
    }
    if (answer !== null && answer !== undefined) applyEngineAnswer(values, answer);
  }

  return {
    async open() {
      await Promise.all([loadMetrics(), queryEngine()]);
      if (left) return;
      // Each tick calls again without waiting for the one before; answers overwrite in arrival order.
      poll = timers.setInterval(() => void loadMetrics(), METRICS_POLL_MS);
    },
    leave() {
      left = true;
      if (poll !== undefined) timers.clearInterval(poll);
      poll = undefined;
    },
  };
}
