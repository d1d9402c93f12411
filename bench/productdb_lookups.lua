-- wrk script: lookups of random barcodes among the products that
-- bench_productdb_server.py imports (4000000000000 + 7 * i, i < PRODUCTS).
local products = tonumber(os.getenv("PRODUCTS") or "1000000")
local first = 4000000000000

function setup(thread)
    thread:set("seed", math.random(1, 1000000))
end

function init(args)
    math.randomseed(seed or os.time())
end

function request()
    local i = math.random(0, products - 1)
    return wrk.format("GET", string.format("/?%013d", first + 7 * i))
end

-- One line the bench script reads: requests, seconds, non-2xx/errors and
-- latency percentiles in microseconds.
function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("WRK requests=%d seconds=%.3f errors=%d p50=%d p90=%d p99=%d max=%d\n",
        summary.requests, summary.duration / 1e6,
        e.connect + e.read + e.write + e.status + e.timeout,
        latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
