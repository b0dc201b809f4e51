import { afterEach, describe, expect, it } from "vitest";
import { act, Component, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { lazyView } from "./lazyView";

let root: Root | null = null;
let container: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = null;
  container = null;
});

async function mount(node: ReactNode) {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root!.render(node));
}

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

function Page({ text }: { text: string }) {
  return <p data-testid="page">{text}</p>;
}

function Faulty(): never {
  throw new Error("the view's own fault");
}

class Above extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  render() {
    return this.state.error ? <p>above: {this.state.error.message}</p> : this.props.children;
  }
}

describe("a view whose code loads on first use", () => {
  it("stands in with the loading text until its code comes, then shows the view", async () => {
    let arrive: (view: typeof Page) => void = () => undefined;
    const View = lazyView("page", () => new Promise<typeof Page>((r) => (arrive = r)));
    await mount(<View text="ready" />);
    expect(container!.textContent).toBe("Загрузка…");
    await act(async () => arrive(Page));
    await settle();
    expect(container!.querySelector("[data-testid=page]")?.textContent).toBe("ready");
  });

  it("says what failed when its code does not come, and fetches again on the retry", async () => {
    const answers = [
      () => Promise.reject(new TypeError("Failed to fetch dynamically imported module: /assets/Page.js")),
      () => Promise.resolve(Page),
    ];
    let calls = 0;
    const View = lazyView("page", () => answers[calls++]());
    await mount(<View text="second try" />);
    await settle();
    const alert = container!.querySelector("[data-testid=view-load-failed]");
    expect(alert?.textContent).toContain("Не удалось загрузить раздел");
    expect(alert?.textContent).toContain("/assets/Page.js");
    await act(async () => (container!.querySelector("button") as HTMLButtonElement).click());
    await settle();
    expect(calls).toBe(2);
    expect(container!.querySelector("[data-testid=page]")?.textContent).toBe("second try");
  });

  it("leaves a fault of the loaded view to the boundary above it", async () => {
    const View = lazyView("faulty", () => Promise.resolve(Faulty));
    await mount(
      <Above>
        <View />
      </Above>,
    );
    await settle();
    expect(container!.querySelector("[data-testid=view-load-failed]")).toBeNull();
    expect(container!.textContent).toBe("above: the view's own fault");
  });
});
