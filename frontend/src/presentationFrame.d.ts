// The presentation frame's script as text, made by the build (scripts/frameScript.ts).
declare module "virtual:presentation-frame" {
  const script: string;
  export default script;
}
