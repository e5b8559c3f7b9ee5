// For tests: the host's side of the export commands and the save dialog,
// answering the page's fetch("ipc://localhost/…") as the shell does (200 with
// JSON, 400 with the plain error text), so the real bridge runs above it.
// Requests to anything else go to the real fetch (the service stub).

import { vi } from 'vitest';

const COMMAND_ORIGIN = 'ipc://localhost/';

export interface ExportHostCall {
  command: string;
  /** JSON arguments, for JSON calls. */
  args?: Record<string, unknown>;
  /** The raw body, for raw calls. */
  bytes?: Uint8Array;
  headers: Headers;
}

/** A save dialog's answer: a path, null for a cancel, or a promise of either to hold the dialog open. */
export type DialogAnswer = string | null | Promise<string | null>;

export class FakeExportHost {
  readonly calls: ExportHostCall[] = [];
  private readonly failures = new Map<string, string>();
  private readonly broken = new Map<string, Error>();
  private readonly dialogAnswers: DialogAnswer[] = [];
  private saved = 0;

  /** From now on `command` answers with this error text. */
  fail(command: string, text: string): this {
    this.failures.set(command, text);
    return this;
  }

  /** From now on a call of `command` never reaches the host: its fetch rejects with `error`. */
  breakTransport(command: string, error: Error): this {
    this.broken.set(command, error);
    return this;
  }

  heal(command: string): this {
    this.failures.delete(command);
    this.broken.delete(command);
    return this;
  }

  /** The next save dialogs' answers, in order. */
  answerDialogs(...answers: DialogAnswer[]): this {
    this.dialogAnswers.push(...answers);
    return this;
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  install(): this {
    const realFetch = globalThis.fetch;
    vi.stubGlobal('fetch', (input: RequestInfo | URL, init: RequestInit = {}) =>
      typeof input === 'string' && input.startsWith(COMMAND_ORIGIN) ? this.answer(input, init) : realFetch(input, init),
    );
    return this;
  }

  private async answer(input: string, init: RequestInit): Promise<Response> {
    const headers = new Headers(init.headers);
    const command = decodeURIComponent(input.slice(COMMAND_ORIGIN.length));
    const call: ExportHostCall = { command, headers };
    if (typeof init.body === 'string') call.args = JSON.parse(init.body) as Record<string, unknown>;
    else if (init.body instanceof Uint8Array) call.bytes = init.body.slice();
    this.calls.push(call);
    const broken = this.broken.get(command);
    if (broken !== undefined) throw broken;
    const failure = this.failures.get(command);
    if (failure !== undefined) return new Response(failure, { status: 400 });
    return Response.json(await this.result(call));
  }

  private async result({ command, headers }: ExportHostCall): Promise<unknown> {
    switch (command) {
      case 'export_recovery_copy': {
        const name = decodeURIComponent(headers.get('x-filename') ?? '');
        return `/home/user/.local/share/com.halvane.desktop/recovery-exports/${name.replace(/\.json$/i, '')}-${this.saved++}.json`;
      }
      case 'plugin:dialog|save':
        return (await this.dialogAnswers.shift()) ?? null;
      case 'export_reveal_copy':
      case 'export_save':
        return null;
      default:
        throw new Error(`the fake export host has no ${command}`);
    }
  }
}
