// @ts-check
// Answers of a fake native side and a fake engine for a node that runs, shared by the browser tests of the
// screens and the screenshots.
import { completedNode } from './harness.js';

/** @typedef {import('./harness.js').Answer} Answer */

export const ENGINE_MODELS = {
  models: [
    { name: 'qwen2.5:7b', size: 4_683_087_332, digest: 'a1' },
    { name: 'llama3.2:3b', size: 2_019_393_189, digest: 'b2' },
  ],
};

/** A node whose onboarding is done and whose agent runs, answering every channel the screens call. */
export function fullNode() {
  return /** @type {Record<string, Answer>} */ ({
    ...completedNode(),
    wallet_get_info: { value: { address: null } },
    wallet_get_native_balance: { value: { data: { balance: '0', freeMode: true }, ok: true } },
    dashboard_get_ollama_status: {
      value: {
        installed: true,
        models: [
          { name: 'qwen2.5:7b', size: 4_683_087_332, sizeHuman: '4.4 GB' },
          { name: 'llama3.2:3b', size: 2_019_393_189, sizeHuman: '1.9 GB' },
        ],
        running: true,
      },
    },
    dashboard_get_hardware_specs: {
      value: { cpu: 'AMD Ryzen 9 7950X 16-Core Processor', gpu: 'NVIDIA GeForce RTX 4090', gpuMemory: 24, memory: 63.9 },
    },
    dashboard_get_system_metrics: {
      value: { cpuCores: 32, cpuPercent: 23.4, memoryPercent: 41.2, memoryTotalGb: 63.9, memoryUsedGb: 26.3 },
    },
    models_list: {
      value: [
        { name: 'qwen2.5:7b', size: 4_683_087_332, modified_at: '2024-05-01T10:00:00Z' },
        { name: 'llama3.2:latest', size: 2_019_393_189, modified_at: '2024-05-02T10:00:00Z' },
      ],
    },
  });
}
