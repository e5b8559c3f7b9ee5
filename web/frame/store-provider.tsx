// The interface's stores, provided once at the root; views reach them
// through the hooks below.

import { createContext, useContext, useState, type ReactNode } from 'react';
import { UiStore } from './ui-store';

export interface Stores {
  ui: UiStore;
}

const StoresContext = createContext<Stores | null>(null);

export function StoreProvider({ children, stores }: { children: ReactNode; stores?: Stores }) {
  const [provided] = useState<Stores>(() => stores ?? { ui: new UiStore() });
  return <StoresContext.Provider value={provided}>{children}</StoresContext.Provider>;
}

export function useStores(): Stores {
  const stores = useContext(StoresContext);
  if (stores === null) throw new Error('useStores must be used within <StoreProvider>');
  return stores;
}

export const useUiStore = (): UiStore => useStores().ui;
