// Toasts: any part of the interface asks for one with showToast; the host
// shows them one after another, each for TOAST_MS.

import { useEffect, useState } from 'react';

export const TOAST_EVENT = 'kest:toast';
export const TOAST_MS = 2_500;

export function showToast(text: string): void {
  window.dispatchEvent(new CustomEvent(TOAST_EVENT, { detail: text }));
}

let nextToastId = 0;

export function ToastHost() {
  const [queue, setQueue] = useState<{ id: number; text: string }[]>([]);

  useEffect(() => {
    const onToast = (event: Event) => {
      const text = (event as CustomEvent<unknown>).detail;
      if (typeof text === 'string' && text !== '') setQueue((shown) => [...shown, { id: nextToastId++, text }]);
    };
    window.addEventListener(TOAST_EVENT, onToast);
    return () => window.removeEventListener(TOAST_EVENT, onToast);
  }, []);

  const current = queue[0];
  const currentId = current?.id;
  useEffect(() => {
    if (currentId === undefined) return;
    const timer = setTimeout(() => setQueue((shown) => shown.filter((toast) => toast.id !== currentId)), TOAST_MS);
    return () => clearTimeout(timer);
  }, [currentId]);

  return (
    <div className="toast-host" role="status" aria-live="polite">
      {current === undefined ? null : <p className="toast">{current.text}</p>}
    </div>
  );
}
