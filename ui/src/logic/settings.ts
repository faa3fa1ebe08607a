// The settings screen's fixed texts and its model card. "models:list" answers a bare list of the engine's
// models; a richer object with `ollamaRunning` and `installed` is read as well.
import { fieldsOf, finiteOr, oneDecimal, textOr } from './figures';
import type { Invoke } from './services';

export const PROVIDER_TEXT = 'Local AI Engine';
export const SUPPORTED_TASKS = ['chat', 'completion', 'embedding'] as const;
/** Fixed texts of the page: they do not follow the configuration. */
export const PERFORMANCE_LIMITS = [
  { label: 'Max Concurrent Tasks', value: '3' },
  { label: 'Task Timeout', value: '120 seconds' },
  { label: 'Heartbeat Interval', value: '30 seconds' },
] as const;

/** The version shown when the frame knows none. */
export const FALLBACK_VERSION = '0.1.0';

export interface InstalledModel {
  name: string;
  /** The size text, empty when the size is unknown. */
  size: string;
}

export interface ModelsView {
  loading: boolean;
  engineRunning: boolean;
  installed: InstalledModel[];
}

export function initialModels(): ModelsView {
  return { loading: true, engineRunning: false, installed: [] };
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/**
 * The size text of a model: its own `sizeHuman` when given, else its byte count in the largest unit of 1024
 * that keeps it at 1 or more (at most TB), with one decimal; empty for no size or 0.
 */
export function modelSizeText(model: unknown): string {
  const m = fieldsOf(model);
  const human = textOr(m.sizeHuman, '');
  if (human !== '') return human;
  const bytes = finiteOr(m.size, 0);
  if (bytes <= 0) return '';
  const power = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  return `${oneDecimal(bytes / 1024 ** power)} ${UNITS[power]}`;
}

/** The name as the card shows it: without a trailing ":latest". */
export function shortModelName(name: string): string {
  return name.endsWith(':latest') ? name.slice(0, -':latest'.length) : name;
}

function installedFrom(list: readonly unknown[]): InstalledModel[] {
  return list.map((m) => ({ name: shortModelName(textOr(fieldsOf(m).name, '')), size: modelSizeText(m) }));
}

/**
 * What a load's answer says: whether the engine runs and, when the answer names them, the installed models.
 * A bare list is the native answer: a non-empty one means the engine runs with those models, an empty one
 * that it does not answer (the native side lists nothing on any failure).
 */
export function readModelsAnswer(answer: unknown): { running: boolean; installed?: InstalledModel[] } {
  if (Array.isArray(answer)) return { running: answer.length > 0, installed: installedFrom(answer) };
  const a = fieldsOf(answer);
  const running = a.ollamaRunning === true;
  if (a.ok === false || !Array.isArray(a.installed)) return { running };
  return { running, installed: installedFrom(a.installed) };
}

export interface ModelsCard {
  /** One load: on showing and on each "Refresh". */
  load(): Promise<void>;
}

export function createModelsCard(view: ModelsView, invoke: Invoke): ModelsCard {
  return {
    async load() {
      view.loading = true;
      let answer: unknown = null;
      try {
        answer = await invoke('models:list');
      } catch {
        // No answer: the not-running view.
      }
      const read = readModelsAnswer(answer);
      view.engineRunning = read.running;
      if (read.installed) view.installed = read.installed;
      // A load that overlaps another clears loading for both, whichever ends first.
      view.loading = false;
    },
  };
}
