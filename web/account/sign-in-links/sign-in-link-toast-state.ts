// The page's one sign-in link toast: nothing, the link being worked on, or
// the answer. It stays until the user dismisses it or the next link replaces it.

import { observable, runInAction } from 'mobx';
import type { SignInLinkAction } from './sign-in-link-answers';

export type SignInLinkToastState =
  { kind: 'none' } | { kind: 'working' } | { kind: 'answered'; message: string; refused: boolean; action: SignInLinkAction | null };

const NONE: SignInLinkToastState = { kind: 'none' };
const state = observable.box<SignInLinkToastState>(NONE, { deep: false });

export const signInLinkToast = (): SignInLinkToastState => state.get();

export function setSignInLinkToast(next: SignInLinkToastState): void {
  runInAction(() => state.set(next));
}

export const dismissSignInLinkToast = (): void => setSignInLinkToast(NONE);
