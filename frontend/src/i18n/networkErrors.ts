// A failed network request as the user reads it, in the interface's language: what failed and what
// to do, then what the system said. The core's HTTP client words its failures in libcurl's English
// ("HTTP request failed: Could not resolve host: …"), and a page whose core went away gets the
// browser's "Failed to fetch"; every screen shows them through this one mapper.

type Language = "ru" | "en";
type Wording = Record<Language, string>;

const CORE_GONE: Wording = {
  ru: "Нет связи с Velquin Desktop: приложение закрыто, перезапускается или сеть недоступна. Запустите приложение и обновите страницу.",
  en: "No connection to Velquin Desktop: the application is closed or restarting, or the network is down. Start the application and reload the page.",
};

// The libcurl texts the core passes on, each with its wording; the first that matches words it.
const CURL: ReadonlyArray<readonly [RegExp, (m: RegExpExecArray) => Wording]> = [
  [
    /Could not resolve (?:host|proxy): ?([^\s)]*)/i,
    (m) => ({
      ru: `Не удалось найти сервер ${m[1]}: нет связи с интернетом или адрес указан с ошибкой. Проверьте подключение и адрес, затем повторите.`,
      en: `The server ${m[1]} could not be found: there is no internet connection or the address is wrong. Check the connection and the address, then try again.`,
    }),
  ],
  [
    /Failed to connect to (\S+) port (\d+)/i,
    (m) => ({
      ru: `Не удалось подключиться к ${m[1]}:${m[2]}: сервер не отвечает. Проверьте, что он запущен и адрес верный, затем повторите.`,
      en: `Could not connect to ${m[1]}:${m[2]}: the server does not answer. Check that it is running and the address is right, then try again.`,
    }),
  ],
  [
    /timed out|Timeout was reached/i,
    () => ({
      ru: "Сервер не ответил вовремя. Проверьте подключение и повторите.",
      en: "The server did not answer in time. Check the connection and try again.",
    }),
  ],
  [
    /SSL|TLS|certificate/i,
    () => ({
      ru: "Не удалось установить защищённое соединение: сертификат сервера не принят. Проверьте адрес и настройки прокси.",
      en: "A secure connection could not be made: the server's certificate was not accepted. Check the address and the proxy settings.",
    }),
  ],
  [
    /./,
    () => ({
      ru: "Сетевой запрос не удался. Проверьте подключение и повторите.",
      en: "The network request failed. Check the connection and try again.",
    }),
  ],
];

const CURL_FAILURE = /HTTP request failed: ([^()\n]+?)\s*(?=\)|$)/;
const BROWSER_FAILURE = /^(?:TypeError: )?(?:Failed to fetch|NetworkError when attempting to fetch resource\.|Load failed)$/;

/**
 * `text` with a failed request in it worded for the user, or null when it holds none. Whatever the
 * text said before the failure stays; the system's own words follow in parentheses.
 */
export function networkFailureText(text: string, language: Language): string | null {
  if (BROWSER_FAILURE.test(text.trim())) return CORE_GONE[language];
  const m = CURL_FAILURE.exec(text);
  if (!m) return null;
  const detail = m[1];
  for (const [re, word] of CURL) {
    const found = re.exec(detail);
    if (found) return text.slice(0, m.index) + `${word(found)[language]} (${detail})` + text.slice(m.index + m[0].length);
  }
  return null;
}
