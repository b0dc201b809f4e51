// The design view: the account's design files (the stored list, refreshed from the design service
// when design sync is on) with their previews; a file opens in the design editor's window where the
// application has one, and can be copied, imported or moved to the service's trash.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, member } from "../../bridge/bridge";
import { useAuth, useSettings } from "../../context/AppContext";
import { actOnDesign, designFilesOf, loadDesignArchive, storeNewDesign, type DesignArchiveDeps } from "../../design/designArchive";
import type { DesignFile } from "../../design/designFiles";
import { listedRecords, type ListedRecord } from "../../records/listing";
import { readLibrary } from "../../settings/materialLibrary";
import { getSettingPath } from "../../settings/settings";
import { useCloudAuth } from "../useCloudAuth";
import "../materials/materials.css";

const accessToken = (token: unknown): string => {
  if (typeof token === "string") return token;
  const t = token as Record<string, unknown> | null;
  for (const k of ["access_token", "accessToken", "token"]) if (t && typeof t[k] === "string") return t[k] as string;
  return "";
};

// a preview is shown only as a raster picture the core fetched
const PREVIEW = /^data:image\/(?:png|jpeg|gif|webp);base64,/;

function Preview({ file, token }: { file: DesignFile; token: unknown }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    const thumbnail = member("designFileThumbnail");
    if (!thumbnail || token == null) return;
    let live = true;
    thumbnail(token, file.id).then(
      (url) => live && typeof url === "string" && PREVIEW.test(url) && setSrc(url),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [file.id, token]);
  return <div className="design-preview">{src ? <img src={src} alt="" /> : <span className="muted">Нет превью</span>}</div>;
}

function readFileBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(reader.error ?? new Error("Не удалось прочитать файл"));
    reader.readAsDataURL(file);
  });
}

export default function DesignView() {
  const app = { ...useAuth(), ...useSettings() };
  const account = app.accountKey;
  const syncEnabled = getSettingPath(app.settings, "design.syncEnabled") === true;
  const auth = useCloudAuth();
  const authRef = useRef(auth);
  authRef.current = auth;
  const [files, setFiles] = useState<DesignFile[]>([]);
  const [items, setItems] = useState<ListedRecord[] | null>(null);
  const [token, setToken] = useState<unknown>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [editor, setEditor] = useState<boolean | null>(null);
  const [query, setQuery] = useState("");
  const picker = useRef<HTMLInputElement | null>(null);

  const deps = useCallback(
    (): DesignArchiveDeps => ({
      account,
      request: member("requestDesign") as DesignArchiveDeps["request"],
      auth: () => authRef.current(),
      syncEnabled,
      now: Date.now,
    }),
    [account, syncEnabled],
  );

  const reload = useCallback(async () => {
    const loaded = await loadDesignArchive(deps());
    setError(loaded.error);
    const stored = designFilesOf(account);
    setFiles(stored);
    setItems(listedRecords(stored, readLibrary(account, "design")));
    const session = await authRef.current();
    setToken(session?.token ?? null);
  }, [deps, account]);

  useEffect(() => {
    void reload().catch((e: unknown) => setError(errorText(e)));
    const available = member("designEditorAvailable");
    if (available)
      void available().then(
        (v) => setEditor((v as { available?: unknown } | null)?.available === true),
        () => setEditor(false),
      );
    else setEditor(false);
    const changed = () => void reload();
    window.addEventListener("velquin:design-files-changed", changed);
    return () => window.removeEventListener("velquin:design-files-changed", changed);
  }, [reload]);

  const act = async (label: string, work: () => Promise<void>) => {
    setBusy(label);
    setError(null);
    try {
      await work();
      window.dispatchEvent(new CustomEvent("velquin:design-files-changed", { detail: { account } }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const session = async () => {
    const s = await authRef.current();
    if (!s) throw new Error("Нужно войти в Velquin ID");
    return s;
  };

  const open = (file: DesignFile) =>
    act("open", async () => {
      const openEditor = member("openDesignEditor");
      if (!openEditor) throw new Error("Редактор макетов доступен в приложении Velquin Desktop");
      const s = await authRef.current();
      await openEditor({
        fileId: file.publicId,
        title: typeof file.title === "string" ? file.title : undefined,
        user: app.user ?? undefined,
        authToken: s ? accessToken(s.token) : undefined,
        localStorageOnly: getSettingPath(app.settings, "privacy.localStorageOnly") === true,
        designSyncEnabled: syncEnabled,
        uploadOnReconnect: getSettingPath(app.settings, "design.uploadOnReconnect") === true,
      });
    });

  const duplicate = (file: DesignFile, title: string) =>
    act("duplicate", async () => {
      const copy = member("designFileDuplicate");
      if (!copy) throw new Error("Доступно в приложении Velquin Desktop");
      storeNewDesign(account, await copy((await session()).token, file.id, `${title} (копия)`));
    });

  const importFile = (picked: File) =>
    act("import", async () => {
      const upload = member("designFileImport");
      if (!upload) throw new Error("Доступно в приложении Velquin Desktop");
      const title = picked.name.replace(/\.[^.]+$/, "") || picked.name;
      storeNewDesign(account, await upload((await session()).token, picked.name, title, await readFileBase64(picked)));
    });

  const trash = (file: DesignFile) => act("trash", () => actOnDesign(deps(), "archive", "delete", file.id));

  const byId = new Map(files.map((f) => [f.id, f]));
  const q = query.trim().toLocaleLowerCase();
  const shown = (items ?? []).filter((i) => !q || i.title.toLocaleLowerCase().includes(q));

  return (
    <div className="design-view" data-testid="design-view" data-view-state={(items !== null || error !== null) && editor !== null ? "ready" : "loading"}>
      <div className="materials-bar">
        <input value={query} onChange={(e) => setQuery(e.currentTarget.value)} placeholder="Поиск" aria-label="Поиск" />
        {!syncEnabled ? <span className="muted">Синхронизация Design выключена — показан список с этого устройства.</span> : null}
        <span className="materials-actions">
          <button type="button" className="btn small" onClick={() => void reload()} disabled={busy !== null}>
            Обновить
          </button>
          <button type="button" className="btn small primary" onClick={() => picker.current?.click()} disabled={busy !== null}>
            Импортировать
          </button>
          <input
            ref={picker}
            type="file"
            hidden
            aria-label="Файл макета"
            onChange={(e) => {
              const picked = e.currentTarget.files?.[0];
              e.currentTarget.value = "";
              if (picked) void importFile(picked);
            }}
          />
        </span>
      </div>
      {error ? <div className="error-text design-error" role="alert">{error}</div> : null}
      {editor === false ? <div className="muted design-note">Редактор макетов в этой сборке не установлен: файлы можно просматривать, копировать и импортировать.</div> : null}
      {items === null ? <div className="muted design-note">Загрузка…</div> : null}
      {items && !shown.length ? <div className="placeholder">{q ? "Ничего не найдено" : "Макетов пока нет."}</div> : null}
      <ul className="design-grid">
        {shown.map((item) => {
          const file = byId.get(item.id);
          if (!file) return null;
          return (
            <li key={item.id} className="design-card">
              <Preview file={file} token={token} />
              {item.untitled ? (
                <div className="design-name muted">{item.title}</div>
              ) : (
                <div className="design-name" data-no-translate>
                  {item.title}
                </div>
              )}
              <div className="design-actions">
                <button type="button" className="btn small" disabled={!editor || busy !== null} onClick={() => void open(file)}>
                  Открыть
                </button>
                <button type="button" className="btn small" disabled={busy !== null} onClick={() => void duplicate(file, item.title)}>
                  Дублировать
                </button>
                <button type="button" className="btn small danger" disabled={busy !== null} onClick={() => void trash(file)}>
                  В корзину
                </button>
              </div>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
