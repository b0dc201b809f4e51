// Until the front end is built: ask the core for the deployment descriptor and show it.
function browserHost() {
  const params = new URLSearchParams(location.search);
  const token = params.get("token") || sessionStorage.getItem("velquin.launchToken") || "";
  if (token) sessionStorage.setItem("velquin.launchToken", token);
  return {
    kind: "browser",
    async invoke(cmd, args) {
      const res = await fetch("/__bridge/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velquin-Token": token },
        body: JSON.stringify({ cmd, args: args ?? {} }),
      });
      const reply = await res.json();
      if (reply.ok) return reply.value;
      throw reply.error;
    },
  };
}

const host = window.__velquinHost ?? browserHost();
const out = document.getElementById("answer");
host.invoke("deployment_bootstrap", {}).then(
  (value) => { out.textContent = JSON.stringify(value); },
  (error) => { out.textContent = "ошибка: " + String(error); },
);
