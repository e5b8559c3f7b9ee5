import { beforeEach, describe, expect, it, vi } from 'vitest';
import { startAccountEventsChannel, stopAccountEventsChannel } from './account-events-channel';
import { type AccountEventArea, deliverAccountEvent, onAccountEvent } from './account-events';

// The channel is a seam (no realtime socket yet); it is watched here.
vi.mock('./account-events-channel', () => ({ startAccountEventsChannel: vi.fn(), stopAccountEventsChannel: vi.fn() }));

beforeEach(() => {
  vi.mocked(startAccountEventsChannel).mockClear();
  vi.mocked(stopAccountEventsChannel).mockClear();
});

describe('onAccountEvent', () => {
  it('starts the channel on the first subscription and stops it after the last', () => {
    const first = onAccountEvent(() => {});
    const second = onAccountEvent(() => {});
    expect(startAccountEventsChannel).toHaveBeenCalledExactlyOnceWith(deliverAccountEvent);
    first();
    first();
    expect(stopAccountEventsChannel).not.toHaveBeenCalled();
    second();
    expect(stopAccountEventsChannel).toHaveBeenCalledOnce();
    onAccountEvent(() => {})();
    expect(startAccountEventsChannel).toHaveBeenCalledTimes(2);
    expect(stopAccountEventsChannel).toHaveBeenCalledTimes(2);
  });

  it('delivers each area to every listener, past one that throws, and not after unsubscribing', () => {
    const seen: string[] = [];
    const stopThrowing = onAccountEvent(() => {
      throw new Error('listener failed');
    });
    const stopA = onAccountEvent((area) => seen.push(`a:${area}`));
    const listener = (area: AccountEventArea) => seen.push(`b:${area}`);
    const stopB = onAccountEvent(listener);
    const stopB2 = onAccountEvent(listener);

    deliverAccountEvent('devices');
    stopB();
    deliverAccountEvent('refresh');
    expect(seen).toEqual(['a:devices', 'b:devices', 'b:devices', 'a:refresh', 'b:refresh']);
    for (const stop of [stopThrowing, stopA, stopB2]) stop();
    deliverAccountEvent('vaults');
    expect(seen).toHaveLength(5);
  });
});
