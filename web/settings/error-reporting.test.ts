import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  isErrorReportingRunning,
  recordedClientErrors,
  recordedStartupFailures,
  reportClientError,
  recordStartupFailure,
  reportRenderFailure,
  syncErrorReportingConsent,
  watchErrorReportingConsent,
} from './error-reporting';
import { type Consent, readPrivacyConsent } from './privacy-consent';

vi.mock('./privacy-consent', () => ({ readPrivacyConsent: vi.fn(async () => 'off') }));

afterEach(async () => {
  vi.mocked(readPrivacyConsent).mockReset().mockResolvedValue('off');
  await syncErrorReportingConsent(null);
});

// Lookups the test answers by hand, in any order.
function heldLookups() {
  const answers: ((consent: Consent) => void)[] = [];
  vi.mocked(readPrivacyConsent).mockImplementation(
    () =>
      new Promise<Consent>((resolve) => {
        answers.push(resolve);
      }),
  );
  return answers;
}

describe('start-up failures', () => {
  it('are kept in this page, and a render failure only while reporting does not run', async () => {
    const before = recordedStartupFailures().length;
    recordStartupFailure('workspace-entry-failed', 'entry');
    reportRenderFailure();
    expect(recordedStartupFailures().slice(before)).toEqual([
      { code: 'workspace-entry-failed', stage: 'entry', at: expect.any(String) },
      { code: 'render-startup-failure', stage: 'render', at: expect.any(String) },
    ]);

    vi.mocked(readPrivacyConsent).mockResolvedValue('on');
    await syncErrorReportingConsent('account-1');
    expect(isErrorReportingRunning()).toBe(true);
    reportRenderFailure();
    expect(recordedStartupFailures()).toHaveLength(before + 2);
  });
});

describe('reportClientError', () => {
  it("keeps the error's text in this page, the host's plain strings and the interface's errors alike, the newest fifty", () => {
    reportClientError('unknown app icon: LOGO-5');
    reportClientError(new Error('the main window is not open'));
    expect(recordedClientErrors().slice(-2)).toEqual([
      { message: 'unknown app icon: LOGO-5', at: expect.any(String) },
      { message: 'the main window is not open', at: expect.any(String) },
    ]);
    for (let index = 0; index < 60; index++) reportClientError(`error ${index}`);
    expect(recordedClientErrors()).toHaveLength(50);
    expect(recordedClientErrors().at(-1)?.message).toBe('error 59');
  });

  it('keeps even a value that cannot be made into text, and sends nothing', () => {
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    reportClientError(Object.create(null));
    expect(recordedClientErrors().at(-1)?.message).toBe('[object Object]');
    expect(fetchSpy).not.toHaveBeenCalled();
    fetchSpy.mockRestore();
  });
});

describe('syncErrorReportingConsent', () => {
  it('asks for the account error_reporting consent; without an account it stops without asking', async () => {
    vi.mocked(readPrivacyConsent).mockResolvedValue('on');
    await syncErrorReportingConsent('account-1');
    expect(readPrivacyConsent).toHaveBeenCalledExactlyOnceWith('error_reporting', 'account-1');
    await syncErrorReportingConsent(null);
    expect(isErrorReportingRunning()).toBe(false);
    expect(readPrivacyConsent).toHaveBeenCalledOnce();
  });

  it('applies only the newest call, whichever lookup answers last', async () => {
    const answers = heldLookups();
    const older = syncErrorReportingConsent('account-1');
    const newer = syncErrorReportingConsent('account-2');
    answers[1]?.('off');
    await newer;
    answers[0]?.('on');
    await older;
    expect(isErrorReportingRunning()).toBe(false);
  });

  it('leaves reporting as it was when the lookup fails', async () => {
    vi.mocked(readPrivacyConsent).mockResolvedValueOnce('on').mockRejectedValueOnce(new Error('offline'));
    await syncErrorReportingConsent('account-1');
    await expect(syncErrorReportingConsent('account-1')).resolves.toBeUndefined();
    expect(isErrorReportingRunning()).toBe(true);
  });
});

describe('watchErrorReportingConsent', () => {
  it('re-evaluates once per task for the account of the moment, until stopped', async () => {
    let account: string | null = 'account-1';
    const stop = watchErrorReportingConsent(() => account);
    for (const name of ['online', 'focus', 'kest:auth-changed', 'kest:vault-account-changed']) window.dispatchEvent(new Event(name));
    account = 'account-2';
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(readPrivacyConsent).toHaveBeenCalledExactlyOnceWith('error_reporting', 'account-2');

    window.dispatchEvent(new Event('focus'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(readPrivacyConsent).toHaveBeenCalledTimes(2);
    stop();
    window.dispatchEvent(new Event('kest:auth-changed'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(readPrivacyConsent).toHaveBeenCalledTimes(2);
  });
});
