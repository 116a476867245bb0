'use strict';
// A loopback OTLP/HTTP metrics collector for the exporter's tests.
//
// - POST .../v1/metrics: the body is decoded with the protocol definitions that
//   @opentelemetry/otlp-transformer ships (its generated protobuf root), and kept with the
//   request's path and headers. The answer is 200 with an ExportMetricsServiceResponse, or
//   what /__mode asks for (another status, a partial success).
// - GET /__requests: the decoded requests so far (JSON; 64-bit integers as strings).
// - POST /__mode {"status": N, "rejected": N, "message": "..."}; POST /__reset.
// - POST /__expohist {"values": [...]}: the exponential histogram that @opentelemetry/sdk-metrics
//   builds for these values (160 buckets, recording min and max), for cross-checks.
//
// Usage: node server.js [--port N]   (prints "READY <port>"; exits when stdin closes)

const http = require('http');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');
const sdk = require('@opentelemetry/sdk-metrics');

const Req = root.opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest;
const Resp = root.opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceResponse;

function arg(name, dflt) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : dflt;
}

let requests = [];
let mode = { status: 200, rejected: 0, message: '' };

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

class CollectingReader extends sdk.MetricReader {
  onForceFlush() { return Promise.resolve(); }
  onShutdown() { return Promise.resolve(); }
}

async function expoHistogram(values) {
  const reader = new CollectingReader();
  const provider = new sdk.MeterProvider({
    readers: [reader],
    views: [new sdk.View({
      instrumentType: sdk.InstrumentType.HISTOGRAM,
      aggregation: new sdk.ExponentialHistogramAggregation(160, true),
    })],
  });
  const h = provider.getMeter('cross-check').createHistogram('h');
  for (const v of values) h.record(v);
  const { resourceMetrics } = await reader.collect();
  await provider.shutdown();
  const p = resourceMetrics.scopeMetrics[0].metrics[0].dataPoints[0].value;
  return {
    scale: p.scale, count: p.count, zeroCount: p.zeroCount, sum: p.sum, min: p.min, max: p.max,
    positive: { offset: p.positive.offset, bucketCounts: p.positive.bucketCounts },
    negative: { offset: p.negative.offset, bucketCounts: p.negative.bucketCounts },
  };
}

const server = http.createServer(async (req, res) => {
  try {
    const body = await readBody(req);
    const path = req.url.split('?')[0];
    if (req.method === 'POST' && path.endsWith('/v1/metrics')) {
      let decoded;
      try {
        decoded = Req.toObject(Req.decode(body), { longs: String, enums: String, arrays: true });
      } catch (e) {
        requests.push({ path: req.url, headers: req.headers, error: String(e) });
        res.writeHead(400);
        res.end();
        return;
      }
      requests.push({ path: req.url, headers: req.headers, request: decoded });
      const answer = mode.rejected || mode.message
        ? { partialSuccess: { rejectedDataPoints: mode.rejected, errorMessage: mode.message } }
        : {};
      const out = Buffer.from(Resp.encode(Resp.fromObject(answer)).finish());
      res.writeHead(mode.status, { 'Content-Type': 'application/x-protobuf', 'Content-Length': out.length });
      res.end(out);
    } else if (req.method === 'GET' && path === '/__requests') {
      json(res, 200, requests);
    } else if (req.method === 'POST' && path === '/__mode') {
      mode = Object.assign({ status: 200, rejected: 0, message: '' }, JSON.parse(body.toString() || '{}'));
      json(res, 200, mode);
    } else if (req.method === 'POST' && path === '/__reset') {
      requests = [];
      mode = { status: 200, rejected: 0, message: '' };
      json(res, 200, {});
    } else if (req.method === 'POST' && path === '/__expohist') {
      json(res, 200, await expoHistogram(JSON.parse(body.toString()).values));
    } else {
      res.writeHead(404);
      res.end();
    }
  } catch (e) {
    if (!res.headersSent) json(res, 500, { error: String(e) });
  }
});

server.listen(parseInt(arg('port', '0'), 10), '127.0.0.1', () => {
  process.stdout.write(`READY ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
