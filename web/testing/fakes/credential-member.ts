// Unit tests: the host's side of the credential store as the bridge's
// `credentials` member, over a map, with writes that can be held (they answer
// when released) or made to fail with the host's text. Tests hand it to the
// real NativeCredentialStore by mocking web/bridge/desktop-bridge.

import type { NativeCredentials } from '../../account/credential-store';

type WriteOp = 'set' | 'remove';

export class CredentialMember {
  readonly record = new Map<string, string>();
  /** Every write as "set <key>" or "remove <key>", in call order (values are left out). */
  readonly writes: string[] = [];
  /** Called with each write's entry as it is issued (tests keep one log of several sources). */
  onWrite: ((entry: string) => void) | null = null;
  private mode: { kind: 'answer' } | { kind: 'hold' } | { kind: 'fail'; text: string } = { kind: 'answer' };
  private held: (() => void)[] = [];

  readonly credentials: NativeCredentials = {
    loadAll: async () => Object.fromEntries(this.record),
    set: (key, value) => this.write('set', key, () => this.record.set(key, value)),
    remove: (key) => this.write('remove', key, () => this.record.delete(key)),
  };

  /** A fresh record with these entries; writes answer again. */
  reset(entries: Record<string, string> = {}): this {
    this.record.clear();
    for (const [key, value] of Object.entries(entries)) this.record.set(key, value);
    this.writes.length = 0;
    this.onWrite = null;
    this.mode = { kind: 'answer' };
    this.held = [];
    return this;
  }

  /** From now on writes wait until `release`. */
  hold(): this {
    this.mode = { kind: 'hold' };
    return this;
  }

  /** Answers the held writes (they take effect then) and lets later ones through. */
  release(): void {
    this.mode = { kind: 'answer' };
    for (const answer of this.held.splice(0)) answer();
  }

  /** From now on writes reject with the host's text and change nothing. */
  fail(text: string): this {
    this.mode = { kind: 'fail', text };
    return this;
  }

  private write(op: WriteOp, key: string, apply: () => void): Promise<null> {
    const entry = `${op} ${key}`;
    this.writes.push(entry);
    this.onWrite?.(entry);
    const mode = this.mode;
    if (mode.kind === 'fail') return Promise.reject(mode.text);
    if (mode.kind === 'hold') {
      return new Promise((resolve) => {
        this.held.push(() => {
          apply();
          resolve(null);
        });
      });
    }
    apply();
    return Promise.resolve(null);
  }
}
