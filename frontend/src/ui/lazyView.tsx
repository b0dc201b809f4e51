import { Component, lazy, Suspense, useReducer, type ComponentType, type ReactNode } from "react";
import { reportError } from "../boot/errorReport";

/** What the page shows while its first screen's code comes, before anything else is drawn. */
export function BootSkeleton() {
  return (
    <div className="boot-loading" role="status" aria-label="Подготовка Velquin…">
      <div className="skeleton" />
      <div className="skeleton" />
      <div className="skeleton" />
    </div>
  );
}

export function ViewLoading() {
  return <div className="placeholder">Загрузка…</div>;
}

/** A view's code that did not arrive, told apart from a fault of the view once it runs. */
class ViewLoadError extends Error {}

interface BoundaryProps {
  what: string;
  onFailed: () => void;
  onRetry: () => void;
  children: ReactNode;
}

class LoadBoundary extends Component<BoundaryProps, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  componentDidCatch(error: Error) {
    if (!(error instanceof ViewLoadError)) return;
    this.props.onFailed();
    reportError("load", `${this.props.what}: ${error.message}`);
  }
  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    // a view that loaded and then failed is the step's boundary's to show
    if (!(error instanceof ViewLoadError)) throw error;
    return (
      <div className="placeholder" role="alert" data-testid="view-load-failed">
        <h2>Не удалось загрузить раздел</h2>
        <p>{error.message}</p>
        <button
          className="btn"
          onClick={() => {
            this.setState({ error: null });
            this.props.onRetry();
          }}
        >
          Повторить
        </button>
      </div>
    );
  }
}

/**
 * A view whose code is fetched the first time it is shown: meanwhile `fallback` stands in its
 * place, and a fetch that fails says so with a retry instead of leaving the view empty. A failed
 * fetch is not kept: the retry, or the view's next opening, fetches again.
 */
export function lazyView<P extends object>(
  what: string,
  load: () => Promise<ComponentType<P>>,
  fallback: ReactNode = <ViewLoading />,
): ComponentType<P> {
  const make = () =>
    lazy(() =>
      load().then(
        (view) => ({ default: view }),
        (error: unknown) => {
          throw new ViewLoadError(error instanceof Error ? error.message : String(error));
        },
      ),
    );
  let Loaded = make();
  function LazyView(props: P) {
    const [, rerender] = useReducer((n: number) => n + 1, 0);
    return (
      <LoadBoundary what={what} onFailed={() => (Loaded = make())} onRetry={rerender}>
        <Suspense fallback={fallback}>
          <Loaded {...props} />
        </Suspense>
      </LoadBoundary>
    );
  }
  return LazyView;
}
