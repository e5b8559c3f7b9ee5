// For tests: the host's side of the three credential commands, answering the
// page's fetch("ipc://localhost/…") as the shell does (200 with JSON, 400 with
// the plain error text), over a map kept the way the native record keeps it.

import { vi } from 'vitest';

const COMMAND_ORIGIN = 'ipc://localhost/';

export interface HostCall {
  command: string;
  args: Record<string, unknown>;
}

export class FakeCredentialHost {
  readonly record = new Map<string, string>();
  readonly calls: HostCall[] = [];
  private readonly failures = new Map<string, string>();

  constructor(entries: Record<string, string> = {}) {
    for (const [key, value] of Object.entries(entries)) this.record.set(key, value);
  }

  /** From now on `command` answers with this error text and changes nothing. */
  fail(command: string, text: string): this {
    this.failures.set(command, text);
    return this;
  }

  heal(command: string): this {
    this.failures.delete(command);
    return this;
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  /** Answers ipc requests; anything else goes to `otherFetch` or fails the test. */
  install(otherFetch?: (input: string, init?: RequestInit) => Promise<Response>): this {
    vi.stubGlobal('fetch', async (input: string, init: RequestInit = {}) => {
      if (!input.startsWith(COMMAND_ORIGIN)) {
        if (otherFetch) return otherFetch(input, init);
        throw new Error(`unexpected request to ${input}`);
      }
      const command = decodeURIComponent(input.slice(COMMAND_ORIGIN.length));
      const args = JSON.parse(String(init.body)) as Record<string, unknown>;
      this.calls.push({ command, args });
      await Promise.resolve();
      return this.answer(command, args);
    });
    return this;
  }

  private answer(command: string, args: Record<string, unknown>): Response {
    const failure = this.failures.get(command);
    if (failure !== undefined) return new Response(failure, { status: 400 });
    switch (command) {
      case 'credentials_load':
        return json(Object.fromEntries(this.record));
      case 'credential_set':
        this.record.set(String(args.key), String(args.value));
        return json(null);
      case 'credential_delete':
        this.record.delete(String(args.key));
        return json(null);
      default:
        return new Response('not available in this build', { status: 400 });
    }
  }
}

function json(value: unknown): Response {
  return new Response(JSON.stringify(value), { status: 200, headers: { 'Content-Type': 'application/json' } });
}
