// The shape of a kernel run as the front end reads it from the kernel's snapshots.

type Rec = Record<string, unknown>;

export interface RunPart {
  type: string;
  text?: string;
  call?: { id: string; toolId: string; arguments?: Rec };
}

export interface RunTurn {
  index?: number;
  parts: RunPart[];
  disposition?: string | null;
  continuation?: string;
}

export interface RunEvidence {
  operationId: string;
  toolId?: string;
  receipt?: { status?: string; data?: string; error?: { code?: string; message?: string }; change?: unknown };
}

export interface RunSnapshot {
  id: string;
  chatId?: string;
  scope?: { accountId?: string; workspaceId?: string };
  revision?: number;
  state: string;
  createdAt?: string;
  updatedAt?: string;
  request?: Rec & { toolRoutes?: Array<{ id: string; serverId: string; name: string }> };
  config?: Rec;
  turns: RunTurn[];
  evidence: RunEvidence[];
  pendingCalls?: Array<{ operationId: string; toolId: string; arguments?: Rec }>;
  questions?: Array<Rec>;
  interaction?: Rec | null;
  interruption?: Rec | null;
  error?: { code?: string; message?: string } | null;
  steering?: unknown;
  execution?: Rec;
  stepCount?: number;
  activity?: Rec;
  fileCheckpoint?: unknown;
  executorId?: string;
  /** The run's attach count: an executor acts on the run in the epoch it attached in. */
  epoch?: number;
  [key: string]: unknown;
}
