import { Validator, type OutputUnit, type Schema, type SchemaDraft } from "@cfworker/json-schema";
import { freezePlainJson, isBoundedPlainJson, isFrozenPlainJson, sortedJson, utf8Length } from "./boundedJson";

const SCHEMA_BYTES = 128 * 1024;
const CACHE_SIZE = 128;
const TYPES = new Set(["null", "boolean", "object", "array", "number", "integer", "string"]);

export type SchemaCheck = { ok: true } | { ok: false; message: string };

const SCHEMA_MAPS = ["properties", "patternProperties", "definitions", "$defs", "dependentSchemas"];
const SCHEMA_LISTS = ["allOf", "anyOf", "oneOf", "prefixItems"];
const SCHEMA_VALUES = ["not", "if", "then", "else", "additionalProperties", "propertyNames", "contains", "items", "additionalItems", "unevaluatedItems", "unevaluatedProperties"];

const isSchema = (value: unknown) => typeof value === "boolean" || (typeof value === "object" && value !== null && !Array.isArray(value));

// The validator interprets schemas lazily; the keyword shapes it relies on are checked up front
// so that a broken schema is refused at registration instead of at the first call.
function keywordProblem(root: unknown): string | null {
  const stack: unknown[] = [root];
  while (stack.length > 0) {
    const schema = stack.pop();
    if (typeof schema === "boolean") continue;
    if (!isSchema(schema)) return "Schema keyword is not a schema";
    const s = schema as Record<string, unknown>;
    if (s.$async === true) return "Async schemas are not executable";
    if (s.type !== undefined) {
      const types = Array.isArray(s.type) ? s.type : [s.type];
      if (types.length === 0 || !types.every((t) => typeof t === "string" && TYPES.has(t))) return "Invalid type";
    }
    if (s.required !== undefined && !(Array.isArray(s.required) && s.required.every((r) => typeof r === "string"))) {
      return "Invalid required";
    }
    if (s.enum !== undefined && !Array.isArray(s.enum)) return "Invalid enum";
    if (s.pattern !== undefined) {
      if (typeof s.pattern !== "string") return "Invalid pattern";
      try {
        new RegExp(s.pattern, "u");
      } catch {
        return "Invalid pattern";
      }
    }
    for (const key of SCHEMA_MAPS) {
      if (s[key] === undefined) continue;
      if (!isSchema(s[key]) || typeof s[key] === "boolean") return "Invalid " + key;
      stack.push(...Object.values(s[key] as object));
    }
    for (const key of SCHEMA_LISTS) {
      if (s[key] === undefined) continue;
      if (!Array.isArray(s[key]) || (s[key] as unknown[]).length === 0) return "Invalid " + key;
      stack.push(...(s[key] as unknown[]));
    }
    for (const key of SCHEMA_VALUES) {
      if (s[key] === undefined) continue;
      if (key === "items" && Array.isArray(s[key])) stack.push(...(s[key] as unknown[]));
      else stack.push(s[key]);
    }
  }
  return null;
}

function draftOf(schema: Record<string, unknown>): SchemaDraft {
  return typeof schema.$schema === "string" && schema.$schema.includes("draft-07") ? "7" : "2020-12";
}

const cache = new Map<string, Validator>();
// the texts of schemas admitted already: a chat's tools are registered again at every send
const admitted = new Set<string>();
const ADMITTED_SIZE = 256;

function validatorFor(schema: Record<string, unknown>, key = sortedJson(schema)): Validator {
  const hit = cache.get(key);
  if (hit) {
    cache.delete(key);
    cache.set(key, hit);
    return hit;
  }
  const validator = new Validator(schema as Schema, draftOf(schema), true);
  validator.validate({});
  cache.set(key, validator);
  if (cache.size > CACHE_SIZE) cache.delete(cache.keys().next().value as string);
  return validator;
}

export function admitSchema(schema: unknown): SchemaCheck {
  if (schema === undefined || schema === null) return { ok: true };
  // admitted schemas, and only they, are frozen (below): a chat registers the same tool definitions on
  // every send, and one that passed once passes again without being walked and written out anew
  if (isFrozenPlainJson(schema)) return { ok: true };
  if (typeof schema !== "object" || Array.isArray(schema)) return { ok: false, message: "Tool parameters must be an object schema" };
  if (!isBoundedPlainJson(schema)) return { ok: false, message: "Schema must be bounded plain JSON" };
  const text = sortedJson(schema);
  // a UTF-8 byte is at most three per UTF-16 unit, so a short text needs no encoding to be measured
  if (text.length * 3 > SCHEMA_BYTES && utf8Length(text) > SCHEMA_BYTES) return { ok: false, message: "Schema exceeds limit" };
  if (!admitted.has(text)) {
    const problem = keywordProblem(schema);
    if (problem) return { ok: false, message: problem };
    try {
      validatorFor(schema as Record<string, unknown>, text);
    } catch (error) {
      return { ok: false, message: error instanceof Error ? error.message : "Schema does not compile" };
    }
    admitted.add(text);
    if (admitted.size > ADMITTED_SIZE) admitted.delete(admitted.values().next().value as string);
  }
  freezePlainJson(schema);
  return { ok: true };
}

export const EMPTY_OBJECT_SCHEMA = { type: "object", properties: {} } as const;

export interface ArgumentProblem {
  pointer: string;
  keyword: string;
  message: string;
}

// The first problem only: the model repairs one thing at a time.
export function firstArgumentProblem(schema: unknown, args: unknown): ArgumentProblem | null {
  const effective = (schema ?? EMPTY_OBJECT_SCHEMA) as Record<string, unknown>;
  const result = validatorFor(effective).validate(args);
  if (result.valid) return null;
  const deepest = result.errors[result.errors.length - 1] as OutputUnit;
  const pointer = deepest.instanceLocation.replace(/^#/, "");
  return { pointer: pointer === "" ? "/" : pointer, keyword: deepest.keyword, message: deepest.error };
}
