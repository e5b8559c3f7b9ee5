import { describe, expect, it } from 'vitest';
import { assertCaptureClosed, openCaptureSession } from './capture-sessions';

describe('assertCaptureClosed', () => {
  it('fails while a capture session of the workspace is open in this window, each session counted', () => {
    const CLOSE = new Error('Close capture before taking a recovery snapshot. Its draft has been kept.');
    const first = openCaptureSession('ws');
    const second = openCaptureSession('ws');
    expect(() => assertCaptureClosed('ws')).toThrow(CLOSE);
    expect(() => assertCaptureClosed('ws2')).not.toThrow();
    first();
    first();
    expect(() => assertCaptureClosed('ws')).toThrow(CLOSE);
    second();
    expect(() => assertCaptureClosed('ws')).not.toThrow();
  });
});
