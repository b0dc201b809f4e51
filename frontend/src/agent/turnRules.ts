// Rules the chat applies before and around a kernel turn: continuing, answering, steering, and error texts.
import { AgentError } from "./agentError";
import { detectPlatform, platformName } from "../platform/environment";

const CONTINUE_RU = /^(продолжай|продолжи|продолжить)( (работу|задачу|с места остановки))?$/;
const CONTINUE_EN = /^(continue|resume)( (work|the task))?$/;

export function isContinueRequest(text: string): boolean {
  const trimmed = text.trim().replace(/[.!…]+$/u, "").toLocaleLowerCase("ru-RU");
  return CONTINUE_RU.test(trimmed) || CONTINUE_EN.test(trimmed);
}

export const KERNEL_ERROR_TEXTS: Record<string, string> = {
  active_run_conflict: "В этом чате ещё есть незавершённая задача. Завершите её, чтобы начать новую.",
  outcome_unknown: "Результат предыдущего действия неизвестен. Сначала завершите эту задачу.",
  terminal_run: "Эта задача уже завершена.",
  not_found: "Задача не найдена.",
  conflict: "Состояние задачи изменилось. Повторите действие.",
  command_conflict: "Эта команда уже была выполнена с другим содержимым.",
  operation_conflict: "Действие уже записано с другим содержимым.",
  disk_full: "Недостаточно места на диске. Освободите место и перезапустите приложение; сохранённое действие проверяется перед продолжением.",
  control_reserve_space: "Недостаточно места для служебных записей. Освободите место на диске и повторите запуск.",
  control_reserve_invalid: "Служебный резерв повреждён. Проверьте диагностику хранилища; задачи сохранены.",
  migration_disk_space: "Недостаточно места для резервной копии перед обновлением. Освободите место и повторите запуск.",
  migration_backup_limit: "Достигнут предел резервных копий. Сохраните нужные копии вне служебной папки и повторите запуск.",
  owner_gate_ambiguous: "У старой блокировки нет проверяемого владельца. Перезапустите {os}, чтобы безопасно восстановить сервис.",
  owner_busy: "Сервис уже занят другим владельцем. Закройте другой экземпляр приложения и повторите запуск.",
  owner_changed: "Владелец сервиса сменился. Обновите чат; прежний процесс не может изменять задачи.",
  protocol_upgrade_required: "Для этого ядра нужна новая версия интерфейса. Обновите приложение; задачи и исходная база сохранены.",
  background_budget_reached: "Служебный запрос отклонён прежним лимитом ядра. Перезапустите приложение после обновления.",
  result_archive_corrupt: "Архив результата повреждён. Используйте проверенную резервную копию; действие не будет повторено автоматически.",
  shared_budget_reached: "Достигнут общий дневной предел обращений для этого подключения. Уже использованный расход сохранён.",
  queue_limit: "Общая очередь заполнена. Остановите ненужные ожидающие задачи и повторите запуск.",
  job_port_busy: "Порт уже занят. Укажите свободный порт; команда не запущена.",
  job_limit: "Достигнут предел фоновых заданий. Остановите ненужные процессы.",
  job_disk_space: "Недостаточно свободного места для команды. Освободите место; процесс не запущен.",
  job_history_limit: "История процессов заполнена. Откройте фоновые процессы и увеличьте конечную квоту истории.",
  job_outcome_unknown: "Состояние процесса неизвестно. Проверьте сохранённый результат; повтор команды запрещён.",
  job_sandbox_unavailable: "Изоляция для этой команды недоступна. Команда не запущена.",
  job_invalid_address: "Для сервера нужен точный адрес http://127.0.0.1:порт/ с портом от 1024.",
  background_unavailable: "Фоновый исполнитель недоступен. Обновите приложение и переподключитесь к сохранённой задаче.",
  native_input_limit: "Запрос слишком велик для канала фонового исполнителя. Сократите входные материалы или размер контекста.",
  research_engine_unavailable:
    "Поисковый движок не подключён, не разрешён или его кредиты не покрыты денежным лимитом задачи. Выберите встроенный поиск или настройте разрешения.",
  research_engine_not_granted: "У исследователя нет разрешения на этот поиск или чтение страницы. Проверьте доступ к веб-инструментам.",
  research_billing_unknown: "Ответ поискового плагина не подтверждён; кредиты могли списаться. Автоматический повтор запрещён.",
  research_transport_lost: "Ответ веб-инструмента не получен. Исследование прервано; предыдущие запросы сохранены.",
  research_web_prohibited: "В исходном запросе запрещён интернет. Веб-исследование не запущено.",
};

export const KERNEL_CODE = /^Kernel: ([A-Za-z0-9_]{1,64})$/;

export function kernelCodeOf(error: unknown): string | undefined {
  if (error instanceof AgentError) return error.code;
  if (typeof error === "object" && error !== null && typeof (error as { code?: unknown }).code === "string") {
    return (error as { code: string }).code;
  }
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return KERNEL_CODE.exec(message)?.[1];
}

export function hostOsName(): string | undefined {
  return typeof navigator === "undefined" ? undefined : platformName(detectPlatform()) ?? undefined;
}

export function kernelErrorText(error: unknown, osName: string | undefined = hostOsName()): string {
  const code = kernelCodeOf(error);
  const text = code ? KERNEL_ERROR_TEXTS[code] : undefined;
  if (text) return text.replace("{os}", osName || "компьютер");
  return error instanceof Error ? error.message : String(error);
}

export const STEER_MAX = 32768;

export function isSteeringText(text: unknown): text is string {
  return typeof text === "string" && text.trim() !== "" && text.length <= STEER_MAX && !text.includes("\0");
}

const ISO_MS = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;
const CONTROL = /[\u0000-\u001f\u007f]/;
const STEERING_KEYS = ["version", "revision", "appliedRevision", "historyBaseTurn", "items", "lifetimeTaskCounts", "planRefreshRequired"];
const ITEM_KEYS = ["id", "text", "revision", "turnIndex", "receivedAt"];
const APPLIED_KEYS = [...ITEM_KEYS, "appliedTurn", "snapshotSequence", "supersededQuestion", "abandonedOperationIds"];

const count = (n: unknown): n is number => Number.isSafeInteger(n) && (n as number) >= 0;
const exactKeys = (value: Record<string, unknown>, keys: string[]) =>
  Object.keys(value).length === keys.length && keys.every((k) => k in value);
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function isValidPendingQuestion(value: unknown): boolean {
  return isRecord(value) && typeof value.id === "string" && value.id !== "" && typeof value.question === "string" && value.answer === undefined;
}

export function isValidSteering(value: unknown): boolean {
  if (!isRecord(value) || !exactKeys(value, STEERING_KEYS) || value.version !== 1) return false;
  const { revision, appliedRevision, historyBaseTurn, items, lifetimeTaskCounts, planRefreshRequired } = value;
  if (!count(revision) || !count(appliedRevision) || !count(historyBaseTurn) || appliedRevision > revision) return false;
  if (typeof planRefreshRequired !== "boolean") return false;
  if (!isRecord(lifetimeTaskCounts) || !exactKeys(lifetimeTaskCounts, ["reviewCount", "stalledReviews", "progressCount"])) return false;
  if (!Object.values(lifetimeTaskCounts).every(count)) return false;
  if (!Array.isArray(items) || items.length !== revision || items.length > 32) return false;
  const ids = new Set<string>();
  let turnIndex = 0;
  let appliedTurn = 0;
  let sequence = 0;
  for (let i = 0; i < items.length; i += 1) {
    const item = items[i];
    const applied = i < appliedRevision;
    if (!isRecord(item) || !exactKeys(item, applied ? APPLIED_KEYS : ITEM_KEYS)) return false;
    const id = item.id;
    if (typeof id !== "string" || id.trim() === "" || id.length > 256 || CONTROL.test(id) || ids.has(id)) return false;
    ids.add(id);
    if (!isSteeringText(item.text) || item.revision !== i + 1) return false;
    if (!count(item.turnIndex) || item.turnIndex < turnIndex) return false;
    turnIndex = item.turnIndex;
    if (typeof item.receivedAt !== "string" || !ISO_MS.test(item.receivedAt) || Number.isNaN(Date.parse(item.receivedAt))) return false;
    if (!applied) continue;
    if (!count(item.appliedTurn) || item.appliedTurn < item.turnIndex || item.appliedTurn < appliedTurn) return false;
    appliedTurn = item.appliedTurn;
    if (!count(item.snapshotSequence) || item.snapshotSequence < 1 || item.snapshotSequence < sequence) return false;
    sequence = item.snapshotSequence;
    const abandoned = item.abandonedOperationIds;
    if (!Array.isArray(abandoned) || abandoned.length > 32) return false;
    if (!abandoned.every((a) => typeof a === "string" && a !== "" && a.length <= 512) || new Set(abandoned).size !== abandoned.length) return false;
    if (item.supersededQuestion !== null && !isValidPendingQuestion(item.supersededQuestion)) return false;
  }
  return historyBaseTurn === (appliedRevision > 0 ? appliedTurn : 0);
}

