// Test builds and benchmarks only: a local export (build and save) of a
// workspace of many rows, against what the same bytes cost without the
// builder: JSON.stringify of the same rows and saveRecoveryCopy of its text,
// in the same page and run. The ratio is the builder's own work (field
// order, row order, the document around the rows) over writing JSON at all.

import { desktopBridge } from '../../bridge/desktop-bridge';
import type { WorkspaceRow } from '../../engine/record-key';
import { buildLocalExport, saveExportBlob } from '../../export';
import { median } from './bench-figure';
import { actionRow } from './write-bench';

/** Milliseconds of one round, and the size of the export it saved. */
export interface ExportRound {
  exportMs: number;
  baselineMs: number;
  bytes: number;
}

// Rows in the shape the engine answers them: actions with the fields an
// export drops, in an order it must change, and join rows of two tables.
function benchRows(count: number): Record<string, WorkspaceRow[]> {
  const actions: WorkspaceRow[] = [];
  const tags: WorkspaceRow[] = [];
  for (let i = 0; i < count; i++) {
    if (i % 5 === 4) {
      tags.push({ tag_id: `tag-${i % 50}`, action_id: `action-${String(count - i).padStart(6, '0')}`, user_id: 'u-1' });
    } else {
      actions.push({ ...actionRow(count - i), user_id: 'u-1', client_updated_at: '2026-12-14T10:15:30.123Z', deleted_at: null });
    }
  }
  return { actions, action_tags: tags };
}

let rows: Record<string, WorkspaceRow[]> = {};

export function prepareExportBench(count: number): void {
  rows = benchRows(count);
}

/** One round: the export, then the baseline, each saved as a recovery copy. */
export async function exportBenchRound(): Promise<ExportRound> {
  const source = { loadRows: async (table: string) => rows[table] ?? [] };
  const bridge = await desktopBridge();

  let started = performance.now();
  const result = await buildLocalExport(source, 'bench');
  if (!result.ok) throw new Error(result.error);
  await saveExportBlob(result.blob, result.filename);
  const exportMs = performance.now() - started;

  started = performance.now();
  await bridge.export.saveRecoveryCopy('bench-baseline.json', new TextEncoder().encode(JSON.stringify(rows, null, 2)));
  const baselineMs = performance.now() - started;
  return { exportMs, baselineMs, bytes: result.blob.size };
}

export function exportBenchLines(count: number, rounds: readonly ExportRound[]): string[] {
  const exportMs = median(rounds.map((round) => round.exportMs));
  const baselineMs = median(rounds.map((round) => round.baselineMs));
  const mib = ((rounds[0]?.bytes ?? 0) / (1024 * 1024)).toFixed(1);
  return [
    `local_export_${count}rows  buildLocalExport+saveExportBlob ${exportMs.toFixed(1)} ms (${mib} MiB)  ` +
      `baseline (JSON.stringify of the same rows + saveRecoveryCopy) ${baselineMs.toFixed(1)} ms  ` +
      `ratio ${(exportMs / baselineMs).toFixed(2)}  (${rounds.length} runs, medians)`,
  ];
}
