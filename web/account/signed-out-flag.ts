// The signed-out flag: "1" under `kest:signedOut` in local storage while the
// device is signed out or between accounts. It outlives restarts, so after one
// the flag alone keeps the device signed out. It holds no secret, which is why
// it may live in local storage. Storage failures are swallowed: a write that
// fails leaves the flag as it was, and callers that must know read it back.

export const SIGNED_OUT_KEY = 'kest:signedOut';

export function isSignedOutFlag(): boolean {
  try {
    return window.localStorage.getItem(SIGNED_OUT_KEY) !== null;
  } catch {
    return false;
  }
}

export function setSignedOutFlag(): void {
  try {
    window.localStorage.setItem(SIGNED_OUT_KEY, '1');
  } catch {
    // Left as it was.
  }
}

export function clearSignedOutFlag(): void {
  try {
    window.localStorage.removeItem(SIGNED_OUT_KEY);
  } catch {
    // Left as it was.
  }
}
