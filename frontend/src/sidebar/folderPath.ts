// A project folder typed in where the host has no folder dialog: it must be what the dialog
// would have answered, an existing folder named by its absolute path.

export type TypedFolder = { path: string } | { error: string };

const NOT_FOUND = /папка проекта не найдена/i;

/** The path as it will be kept, or why it cannot name a folder; nothing is asked of the disk. */
export function typedFolder(text: string): TypedFolder {
  const path = text.trim();
  if (!path) return { error: "Укажите путь к рабочей папке." };
  if (path.includes("\0")) return { error: "В пути к папке есть недопустимый символ." };
  if (!path.startsWith("/")) return { error: "Укажите полный путь к папке, от корня: например, /home/user/project." };
  return { path: path.length > 1 ? path.replace(/\/+$/, "") || "/" : path };
}

/**
 * The typed folder checked against the disk by listing it (the core refuses a missing folder
 * there as it refuses it everywhere a project folder is used).
 */
export async function checkedFolder(text: string, list: ((path: string, relative: string) => Promise<unknown>) | undefined, errorText: (e: unknown) => string): Promise<TypedFolder> {
  const typed = typedFolder(text);
  if ("error" in typed) return typed;
  if (!list) return { error: "Проверить папку не удалось: приложение не отвечает." };
  try {
    await list(typed.path, "");
    return typed;
  } catch (e) {
    const message = errorText(e);
    return { error: NOT_FOUND.test(message) ? `Папка не найдена: ${typed.path}` : message };
  }
}
