// The account's model visibility choices, read again whenever any view or window changes them.
import { useEffect, useState } from "react";
import { readVisibility, VISIBILITY_EVENT, type VisibilityStore } from "./modelVisibility";

export function useVisibility(account: string | null): VisibilityStore {
  const [store, setStore] = useState(() => readVisibility(account));
  useEffect(() => {
    const reread = () => setStore(readVisibility(account));
    reread();
    window.addEventListener(VISIBILITY_EVENT, reread);
    window.addEventListener("storage", reread);
    return () => {
      window.removeEventListener(VISIBILITY_EVENT, reread);
      window.removeEventListener("storage", reread);
    };
  }, [account]);
  return store;
}
