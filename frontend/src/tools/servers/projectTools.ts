// The project server's tool definitions, as the model sees them.
import type { ToolDefinition } from "../../agent/toolRegistry";

const str = (extra: Record<string, unknown> = {}) => ({ type: "string", ...extra });
const int = (extra: Record<string, unknown> = {}) => ({ type: "integer", ...extra });
const readOnly = { readOnlyHint: true, destructiveHint: false };
const JOB_ID = { job_id: str({ minLength: 1, maxLength: 256 }) };

// The command tool leads: the kernel offers a run's tools in this order until it selects per step.
export const PROJECT_TOOLS: ToolDefinition[] = [
  {
    name: "project_run_command",
    description:
      "Запускает команду оболочки в папке проекта, в системной изоляции: без сети, запись только в проект и $TMPDIR. Каждый запуск подтверждает пользователь. Отвечает кодом выхода, временем и выводом.",
    inputSchema: {
      type: "object",
      properties: { command: str({ minLength: 1 }), timeout_seconds: int({ minimum: 5, maximum: 900, default: 120 }) },
      required: ["command"],
    },
    annotations: { readOnlyHint: false, destructiveHint: true },
  },
  {
    name: "project_list_files",
    description: "Показывает файлы и папки проекта (путь относительно папки проекта; пусто — корень). Папки — со слешем в конце, у файлов — размер.",
    inputSchema: { type: "object", properties: { path: str({ maxLength: 1024 }) } },
    annotations: readOnly,
  },
  {
    name: "project_read_file",
    description:
      "Читает текстовый файл проекта. Без start_line/line_count — файл целиком (до 60000 символов), в заголовке размер и sha256. С диапазоном — пронумерованные строки (номер и TAB не часть файла), next_line — откуда продолжать. Перед полной заменой файла через project_write_file прочитай его целиком.",
    inputSchema: {
      type: "object",
      properties: { path: str({ maxLength: 1024 }), start_line: int({ minimum: 1 }), line_count: int({ minimum: 1, maximum: 2000 }) },
      required: ["path"],
    },
    annotations: readOnly,
  },
  {
    name: "project_search",
    description: "Ищет текст в файлах проекта (и в их именах). Отвечает строками «путь:номер  текст», не больше 200 совпадений.",
    inputSchema: { type: "object", properties: { query: str({ minLength: 1 }), path: str({ maxLength: 1024 }) }, required: ["query"] },
    annotations: readOnly,
  },
  {
    name: "project_write_file",
    description:
      "Записывает текстовый файл проекта. mode=overwrite (по умолчанию) заменяет файл целиком: существующий файл сначала прочитай через project_read_file целиком; mode=append дописывает в конец. За один вызов не больше 32 КБ — большой файл пиши частями: первый вызов overwrite, следующие append. Не копируй в content заголовок из ответа project_read_file.",
    inputSchema: {
      type: "object",
      properties: {
        path: str({ maxLength: 1024 }),
        content: str({ maxLength: 32000 }),
        mode: { type: "string", enum: ["overwrite", "append"] },
        overwrite_smaller: { type: "boolean" },
        expected_sha256: { type: "string", pattern: "^([0-9a-f]{64}|absent)$" },
      },
      required: ["path", "content"],
    },
    annotations: { readOnlyHint: false, destructiveHint: true },
  },
  {
    name: "project_edit_file",
    description: "Заменяет фрагмент текста в файле проекта. old_text должен встречаться в файле ровно один раз (или укажи replace_all). Копируй фрагмент точно, с пробелами и отступами.",
    inputSchema: {
      type: "object",
      properties: { path: str({ maxLength: 1024 }), old_text: str({ minLength: 1 }), new_text: str({ maxLength: 32000 }), replace_all: { type: "boolean" } },
      required: ["path", "old_text", "new_text"],
    },
    annotations: { readOnlyHint: false, destructiveHint: true },
  },
  {
    name: "project_make_dir",
    description: "Создаёт папку в проекте (вместе с недостающими родительскими).",
    inputSchema: { type: "object", properties: { path: str({ minLength: 1, maxLength: 1024 }) }, required: ["path"] },
    annotations: { readOnlyHint: false, destructiveHint: false },
  },
];

// Background jobs live in the kernel's job service, so these go only into kernel runs.
export const PROJECT_JOB_TOOLS: ToolDefinition[] = [
  {
    name: "project_job_start",
    description: "Запускает долгую команду или сервер в фоне (в той же изоляции, что project_run_command). Для сервера укажи ready_url — адрес на 127.0.0.1, который ответит, когда он готов.",
    inputSchema: {
      type: "object",
      properties: {
        command: str({ minLength: 1, maxLength: 131072 }),
        mode: { type: "string", enum: ["command", "server"] },
        timeout_seconds: int({ minimum: 5, maximum: 28800, default: 120 }),
        ready_url: str({ maxLength: 2048, pattern: "^http://127\\.0\\.0\\.1:[1-9][0-9]{3,4}/" }),
      },
      required: ["command"],
      additionalProperties: false,
    },
    annotations: { readOnlyHint: false, destructiveHint: true },
  },
  {
    name: "project_job_status",
    description: "Состояние фоновой задачи.",
    inputSchema: { type: "object", properties: JOB_ID, required: ["job_id"], additionalProperties: false },
    annotations: readOnly,
  },
  {
    name: "project_job_output",
    description: "Вывод фоновой задачи по байтовому смещению; продолжай с nextOffset.",
    inputSchema: {
      type: "object",
      properties: { ...JOB_ID, offset: int({ minimum: 0 }), limit: int({ minimum: 1, maximum: 65536 }) },
      required: ["job_id"],
      additionalProperties: false,
    },
    annotations: readOnly,
  },
  {
    name: "project_job_cancel",
    description: "Останавливает фоновую задачу вместе с её процессами.",
    inputSchema: { type: "object", properties: JOB_ID, required: ["job_id"], additionalProperties: false },
    annotations: { readOnlyHint: false, destructiveHint: true },
  },
];
