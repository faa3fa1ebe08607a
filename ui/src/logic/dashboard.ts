// The dashboard's loads, with their fallbacks, and the forms of its figures and task rows. The screen holds
// one `DashboardView` per showing; the loads write into it and nothing else.
import type { RecentTask } from '../frame/recent-tasks';
import { readEngineModels } from './engine-tags';
import { fieldsOf, finiteOr, oneDecimal, textOr } from './figures';
import type { Fetch, Invoke, Timers } from './services';

export interface EngineModel {
  name: string;
  /** The size as people read it; "—" when unknown. */
  sizeHuman: string;
}

export interface EngineStatus {
  installed: boolean;
  running: boolean;
  models: EngineModel[];
}

export interface HardwareFigures {
  cpu: string;
  /** GB; 0 when unknown. */
  memory: number;
  gpu: string;
  /** GB; 0 when unknown. */
  gpuMemory: number;
}

export interface DashboardView {
  walletAddress: string;
  engine: EngineStatus;
  engineLoading: boolean;
  engineRefreshing: boolean;
  hardware: HardwareFigures;
  hardwareLoading: boolean;
}

export function initialDashboard(): DashboardView {
  return {
    walletAddress: '',
    engine: { installed: false, running: false, models: [] },
    engineLoading: true,
    engineRefreshing: false,
    hardware: { cpu: '', memory: 0, gpu: '', gpuMemory: 0 },
    hardwareLoading: true,
  };
}

export const UNAVAILABLE_HARDWARE: Readonly<HardwareFigures> = { cpu: 'Unavailable', memory: 0, gpu: 'N/A', gpuMemory: 0 };

const GIB = 1_073_741_824;
const DASH = '—';

/** The engine status a native answer gives, or undefined when the answer lacks the key `running`. */
export function engineFromNative(answer: unknown): EngineStatus | undefined {
  const fields = fieldsOf(answer);
  if (!('running' in fields)) return undefined;
  const models = Array.isArray(fields.models) ? fields.models : [];
  return {
    installed: fields.installed === true,
    running: fields.running === true,
    models: models.map((m) => {
      const model = fieldsOf(m);
      return { name: textOr(model.name, ''), sizeHuman: textOr(model.sizeHuman, DASH) };
    }),
  };
}

/** The size text of a byte count from the engine's own list: GiB with one decimal, "—" for 0 or unknown. */
export function gibText(size: unknown): string {
  const bytes = finiteOr(size, 0);
  return bytes === 0 ? DASH : `${oneDecimal(bytes / GIB)} GB`;
}

/** The engine status made from the elements of the engine's own model list. */
export function engineFromTags(models: readonly unknown[]): EngineStatus {
  return {
    installed: true,
    running: true,
    models: models.map((m) => {
      const model = fieldsOf(m);
      return { name: textOr(model.name, ''), sizeHuman: gibText(model.size) };
    }),
  };
}

/** The figures of a hardware answer; an answer without a `cpu` text gives the "Unavailable" set. */
export function hardwareFromAnswer(answer: unknown): HardwareFigures {
  const fields = fieldsOf(answer);
  if (textOr(fields.cpu, '') === '') return { ...UNAVAILABLE_HARDWARE };
  return {
    cpu: fields.cpu as string,
    memory: finiteOr(fields.memory, 0),
    gpu: textOr(fields.gpu, ''),
    gpuMemory: finiteOr(fields.gpuMemory, 0),
  };
}

/** The four hardware tiles. */
export function hardwareTiles(h: HardwareFigures): { cpu: string; ram: string; gpu: string; vram: string } {
  return {
    cpu: h.cpu || DASH,
    ram: h.memory === 0 ? DASH : `${h.memory} GB`,
    gpu: h.gpu || 'None',
    vram: h.gpuMemory === 0 ? 'N/A' : `${h.gpuMemory} GB`,
  };
}

export interface DashboardServices {
  invoke: Invoke;
  fetch: Fetch;
  timers: Timers;
  warn: (message: string, error: unknown) => void;
}

export interface Dashboard {
  /** The three loads of a showing, started together. */
  show(): void;
  loadWallet(): Promise<void>;
  loadEngine(): Promise<void>;
  loadHardware(): Promise<void>;
  /** Runs the engine load again while the card keeps its content. */
  refreshEngine(): Promise<void>;
}

export function createDashboard(view: DashboardView, services: DashboardServices): Dashboard {
  const { invoke, fetch, timers, warn } = services;

  async function loadWallet(): Promise<void> {
    try {
      const address = textOr(fieldsOf(await invoke('wallet:getInfo')).address, '');
      if (address !== '') view.walletAddress = address;
    } catch {
      // The wallet row keeps waiting; the bridge has written the failure to the console.
    }
  }

  async function loadEngine(): Promise<void> {
    let answer: unknown = null;
    try {
      answer = await invoke('dashboard:getOllamaStatus');
    } catch (error) {
      warn('[Dashboard] IPC getOllamaStatus failed:', error);
    }
    const native = engineFromNative(answer);
    if (native) {
      view.engine = native;
    } else {
      const models = await readEngineModels(fetch, timers);
      if (models) view.engine = engineFromTags(models);
    }
    view.engineLoading = false;
  }

  async function loadHardware(): Promise<void> {
    let answer: unknown = null;
    try {
      answer = await invoke('dashboard:getHardwareSpecs');
    } catch {
      try {
        answer = await invoke('onboarding:getHardwareSpecs');
      } catch {
        answer = null;
      }
    }
    view.hardware = hardwareFromAnswer(answer);
    view.hardwareLoading = false;
  }

  async function refreshEngine(): Promise<void> {
    view.engineRefreshing = true;
    try {
      await loadEngine();
    } finally {
      view.engineRefreshing = false;
    }
  }

  return {
    show() {
      void loadWallet();
      void loadEngine();
      void loadHardware();
    },
    loadWallet,
    loadEngine,
    loadHardware,
    refreshEngine,
  };
}

// Figures and rows from the frame's recent-task list.

export interface TaskFigures {
  active: number;
  completed: number;
  /** The average response time as shown. */
  average: string;
}

/** A time in milliseconds as the dashboard shows it: seconds with one decimal from 1,000 ms on. */
function secondsText(ms: number): string {
  return `${oneDecimal(ms / 1000)}s`;
}

/** The mean of the completed tasks' non-zero durations; "0ms" when there are none. */
export function averageResponseText(tasks: readonly Readonly<RecentTask>[]): string {
  const durations = tasks
    .filter((t) => t.status === 'completed')
    .map((t) => finiteOr(t.durationMs, 0))
    .filter((d) => d !== 0);
  if (durations.length === 0) return '0ms';
  const mean = durations.reduce((sum, d) => sum + d, 0) / durations.length;
  // Compared before rounding: a mean of 999.6 reads 1000ms.
  return mean >= 1000 ? secondsText(mean) : `${Math.round(mean)}ms`;
}

/** Every entry counts, not only the ten that are listed. */
export function taskFigures(tasks: readonly Readonly<RecentTask>[]): TaskFigures {
  return {
    active: tasks.filter((t) => t.status === 'started' || t.status === 'processing').length,
    completed: tasks.filter((t) => t.status === 'completed').length,
    average: averageResponseText(tasks),
  };
}

export type BadgeTone = 'amber' | 'emerald' | 'rose';

export interface Badge {
  text: string;
  tone: BadgeTone;
}

/** The dashboard's badge of a recent-task row. */
export function dashboardBadge(status: string | undefined): Badge {
  if (status === 'started' || status === 'processing') return { text: 'Running', tone: 'amber' };
  if (status === 'completed') return { text: 'Completed', tone: 'emerald' };
  return { text: 'Failed', tone: 'rose' };
}

/** "Duration: …" of a row, or undefined when the entry has no duration or a zero one. */
export function rowDurationText(durationMs: unknown): string | undefined {
  const ms = finiteOr(durationMs, 0);
  if (ms === 0) return undefined;
  return `Duration: ${ms >= 1000 ? secondsText(ms) : `${ms}ms`}`;
}

/** "+… QVX" of a row, or undefined when the reward is missing, 0 or empty (the text "0" is shown). */
export function rowRewardText(rewardAmount: unknown): string | undefined {
  if (typeof rewardAmount === 'string') return rewardAmount === '' ? undefined : `+${rewardAmount} QVX`;
  if (typeof rewardAmount === 'number' && Number.isFinite(rewardAmount) && rewardAmount !== 0) {
    return `+${rewardAmount} QVX`;
  }
  return undefined;
}

/** "Type: …" of a row. */
export function rowTypeText(type: unknown): string {
  return `Type: ${textOr(type, 'unknown')}`;
}
