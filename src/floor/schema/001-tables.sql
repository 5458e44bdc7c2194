-- The floor's tables: jobs released by an engineer, their lots, serial numbers handed out one at a
-- time (each number's state kept), leases of numbers for offline work, one row per operation
-- (append-only), and the stations as last seen. Group roles: kestro_station, kestro_engineer,
-- kestro_supervisor (no login; real logins are granted them).

DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kestro_station') THEN
        CREATE ROLE kestro_station NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kestro_engineer') THEN
        CREATE ROLE kestro_engineer NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kestro_supervisor') THEN
        CREATE ROLE kestro_supervisor NOLOGIN;
    END IF;
END $$;

CREATE TABLE kestro.jobs (
    name text PRIMARY KEY CHECK (name ~ '^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$'),
    state text NOT NULL DEFAULT 'draft' CHECK (state IN ('draft', 'released', 'retired')),
    job_json text NOT NULL,
    image bytea NOT NULL,
    image_name text NOT NULL,
    image_sha256 text NOT NULL,
    slot_sha256 text NOT NULL,
    serial text,
    lease_size int NOT NULL DEFAULT 0 CHECK (lease_size >= 0),
    lease_seconds int NOT NULL DEFAULT 28800 CHECK (lease_seconds > 0),
    created_at timestamptz NOT NULL DEFAULT now(),
    released_at timestamptz,
    retired_at timestamptz
);

CREATE TABLE kestro.lots (
    job text NOT NULL REFERENCES kestro.jobs (name),
    lot text NOT NULL CHECK (length(lot) BETWEEN 1 AND 64),
    quantity int NOT NULL CHECK (quantity > 0),
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (job, lot)
);

-- The next number of a job's serial, its step and the last one its length holds.
CREATE TABLE kestro.serial_pools (
    job text PRIMARY KEY REFERENCES kestro.jobs (name),
    next_value numeric(20,0) NOT NULL,
    step numeric(20,0) NOT NULL CHECK (step > 0),
    last_value numeric(20,0) NOT NULL
);

CREATE TABLE kestro.serials (
    job text NOT NULL REFERENCES kestro.jobs (name),
    serial numeric(20,0) NOT NULL,
    state text NOT NULL CHECK (state IN ('taken', 'programmed', 'failed', 'returned')),
    station text NOT NULL,
    lot text,
    leased boolean NOT NULL DEFAULT false,
    taken_at timestamptz NOT NULL DEFAULT now(),
    finished_at timestamptz,
    operation_id uuid,
    UNIQUE (job, serial)
);
CREATE INDEX serials_returned ON kestro.serials (job, serial) WHERE state = 'returned';
CREATE INDEX serials_lot ON kestro.serials (job, lot, state);

CREATE TABLE kestro.leases (
    job text NOT NULL REFERENCES kestro.jobs (name),
    station text NOT NULL,
    size int NOT NULL,
    renewed_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL,
    PRIMARY KEY (job, station)
);

CREATE TABLE kestro.operations (
    id uuid PRIMARY KEY,
    station text NOT NULL,
    station_seq bigint NOT NULL,
    operator text NOT NULL,
    program text NOT NULL,
    operation text NOT NULL,
    job text,
    lot text,
    image_sha256 text,
    serial numeric(20,0),
    result text NOT NULL,
    differences int NOT NULL DEFAULT 0,
    blocked int NOT NULL DEFAULT 0,
    not_written int NOT NULL DEFAULT 0,
    device text,
    duration_ms bigint NOT NULL DEFAULT 0,
    station_time timestamptz NOT NULL,
    server_time timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX operations_station ON kestro.operations (station, station_seq);
CREATE INDEX operations_job_lot ON kestro.operations (job, lot);

CREATE TABLE kestro.stations (
    name text PRIMARY KEY,
    last_seen timestamptz,
    last_result text,
    outbox_depth int NOT NULL DEFAULT 0
);

-- Operations are never changed nor removed, whoever asks.
CREATE FUNCTION kestro.refuse_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'kestro.operations is append-only: % refused', TG_OP USING ERRCODE = '42501';
END $$;
CREATE TRIGGER operations_append_only BEFORE UPDATE OR DELETE ON kestro.operations
    FOR EACH ROW EXECUTE FUNCTION kestro.refuse_change();
CREATE TRIGGER operations_no_truncate BEFORE TRUNCATE ON kestro.operations
    FOR EACH STATEMENT EXECUTE FUNCTION kestro.refuse_change();

-- A recorded programming ends its number's state; every record says the station was seen.
CREATE FUNCTION kestro.operation_recorded() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
SET search_path = kestro, pg_temp AS $$
BEGIN
    IF NEW.operation = 'program' AND NEW.serial IS NOT NULL AND NEW.job IS NOT NULL THEN
        UPDATE serials SET state = CASE WHEN NEW.result = 'success' THEN 'programmed' ELSE 'failed' END,
                           finished_at = NEW.server_time, operation_id = NEW.id,
                           lot = coalesce(NEW.lot, lot)
         WHERE job = NEW.job AND serial = NEW.serial AND state = 'taken';
    END IF;
    INSERT INTO stations AS s (name, last_seen, last_result) VALUES (NEW.station, NEW.server_time, NEW.result)
        ON CONFLICT (name) DO UPDATE SET last_seen = greatest(s.last_seen, excluded.last_seen),
                                         last_result = excluded.last_result;
    RETURN NULL;
END $$;
CREATE TRIGGER operations_recorded AFTER INSERT ON kestro.operations
    FOR EACH ROW EXECUTE FUNCTION kestro.operation_recorded();

-- Programmed (or numbers out) in a lot, against its quantity.
CREATE FUNCTION kestro.lot_used(p_job text, p_lot text) RETURNS bigint LANGUAGE sql STABLE SECURITY DEFINER
SET search_path = kestro, pg_temp AS $$
    SELECT CASE WHEN EXISTS (SELECT FROM serial_pools WHERE job = p_job)
        THEN (SELECT count(*) FROM serials WHERE job = p_job AND lot = p_lot AND state IN ('taken', 'programmed'))
        ELSE (SELECT count(*) FROM operations
               WHERE job = p_job AND lot = p_lot AND operation = 'program' AND result = 'success')
    END;
$$;

-- A serial number for a chip: one given back earlier first, otherwise the pool's next value.
-- Refused (SQLSTATE KS...) for an unknown or unreleased job, an unknown or full lot, a used-up pool.
CREATE FUNCTION kestro.take_serial(p_job text, p_station text, p_lot text, p_leased boolean)
RETURNS numeric LANGUAGE plpgsql SECURITY DEFINER SET search_path = kestro, pg_temp AS $$
DECLARE
    v_state text;
    v_quantity int;
    v_serial numeric;
BEGIN
    SELECT state INTO v_state FROM jobs WHERE name = p_job;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'unknown job %', p_job USING ERRCODE = 'KS001';
    END IF;
    IF v_state <> 'released' THEN
        RAISE EXCEPTION 'job % is %', p_job, v_state USING ERRCODE = 'KS002';
    END IF;
    IF p_lot IS NOT NULL THEN
        SELECT quantity INTO v_quantity FROM lots WHERE job = p_job AND lot = p_lot FOR UPDATE;
        IF NOT FOUND THEN
            RAISE EXCEPTION 'unknown lot % of job %', p_lot, p_job USING ERRCODE = 'KS003';
        END IF;
        IF lot_used(p_job, p_lot) >= v_quantity THEN
            RAISE EXCEPTION 'lot % of job % is full (% chips)', p_lot, p_job, v_quantity USING ERRCODE = 'KS004';
        END IF;
    END IF;
    SELECT serial INTO v_serial FROM serials WHERE job = p_job AND state = 'returned'
        ORDER BY serial LIMIT 1 FOR UPDATE SKIP LOCKED;
    IF FOUND THEN
        UPDATE serials SET state = 'taken', station = p_station, lot = p_lot, leased = p_leased, taken_at = now(),
                           finished_at = NULL, operation_id = NULL
         WHERE job = p_job AND serial = v_serial;
        RETURN v_serial;
    END IF;
    UPDATE serial_pools SET next_value = next_value + step
     WHERE job = p_job AND next_value <= last_value
     RETURNING next_value - step INTO v_serial;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'the serial numbers of job % are used up', p_job USING ERRCODE = 'KS005';
    END IF;
    INSERT INTO serials (job, serial, state, station, lot, leased) VALUES (p_job, v_serial, 'taken', p_station, p_lot, p_leased);
    RETURN v_serial;
END $$;

-- A number that reached no chip is free again.
CREATE FUNCTION kestro.give_back(p_job text, p_serial numeric, p_station text) RETURNS boolean LANGUAGE sql
SECURITY DEFINER SET search_path = kestro, pg_temp AS $$
    UPDATE serials SET state = 'returned', finished_at = now(), leased = false
     WHERE job = p_job AND serial = p_serial AND station = p_station AND state = 'taken'
    RETURNING true;
$$;

-- A station's lease renewed: how long its leased numbers may be used offline.
CREATE FUNCTION kestro.renew_lease(p_job text, p_station text, p_size int) RETURNS timestamptz LANGUAGE sql
SECURITY DEFINER SET search_path = kestro, pg_temp AS $$
    INSERT INTO leases AS l (job, station, size, expires_at)
    SELECT p_job, p_station, p_size, now() + make_interval(secs => j.lease_seconds) FROM jobs j WHERE j.name = p_job
    ON CONFLICT (job, station) DO UPDATE SET size = excluded.size, renewed_at = now(), expires_at = excluded.expires_at
    RETURNING expires_at;
$$;

-- A station says how many records wait in its outbox.
CREATE FUNCTION kestro.station_seen(p_station text, p_outbox int) RETURNS void LANGUAGE sql
SECURITY DEFINER SET search_path = kestro, pg_temp AS $$
    INSERT INTO stations AS s (name, last_seen, outbox_depth) VALUES (p_station, now(), p_outbox)
    ON CONFLICT (name) DO UPDATE SET last_seen = now(), outbox_depth = excluded.outbox_depth;
$$;

REVOKE ALL ON ALL TABLES IN SCHEMA kestro FROM PUBLIC;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA kestro FROM PUBLIC;
GRANT USAGE ON SCHEMA kestro TO kestro_station, kestro_engineer, kestro_supervisor;
GRANT SELECT ON kestro.schema_version TO kestro_station, kestro_engineer, kestro_supervisor;

-- A station: reads released jobs and their lots, takes and gives back numbers, inserts records.
GRANT SELECT ON kestro.jobs, kestro.lots, kestro.serial_pools TO kestro_station;
GRANT INSERT ON kestro.operations TO kestro_station;
GRANT SELECT (id) ON kestro.operations TO kestro_station;
GRANT EXECUTE ON FUNCTION kestro.take_serial(text, text, text, boolean), kestro.give_back(text, numeric, text),
    kestro.renew_lease(text, text, int), kestro.station_seen(text, int), kestro.lot_used(text, text)
    TO kestro_station;

-- An engineer: creates, releases and retires jobs and lots; reads everything.
GRANT SELECT, INSERT, UPDATE ON kestro.jobs, kestro.lots, kestro.serial_pools TO kestro_engineer;
GRANT SELECT ON ALL TABLES IN SCHEMA kestro TO kestro_engineer;
GRANT EXECUTE ON FUNCTION kestro.lot_used(text, text) TO kestro_engineer, kestro_supervisor;

-- A supervisor: reads (the views come in a later step).
GRANT SELECT ON kestro.operations, kestro.serials, kestro.stations, kestro.jobs, kestro.lots, kestro.leases
    TO kestro_supervisor;
