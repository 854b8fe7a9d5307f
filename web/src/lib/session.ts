// What the host says of every streaming session, running or ended.
export interface SessionSummary {
  uuid: string
  protocol?: string
  client_name?: string
  device_name?: string
  app_name?: string
  width?: number
  height?: number
  target_fps?: number
  codec?: string
}
