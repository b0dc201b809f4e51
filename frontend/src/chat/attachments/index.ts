export * from "./attachment";
export * from "./images";
export * from "./materialize";
