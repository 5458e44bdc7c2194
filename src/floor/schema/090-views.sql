-- What a supervisor looks at: the yield per job, lot and station, each station's state, and the
-- serial numbers taken but never accounted for. The views read the tables with their owner's
-- rights, so kestro_supervisor needs no right on the tables themselves.

-- Each programming run (dry runs, reads and verifies aside) as one outcome: passed (programmed
-- and verified), blocked (the chip holds bits the image lacks), not_blank (refused under
-- --blank-only), failed (everything else: differences, not written, stopped, the link lost).
CREATE VIEW kestro.program_outcomes AS
SELECT o.id, o.station, o.job, o.lot, o.serial, o.server_time,
       CASE WHEN o.result = 'success' THEN 'passed'
            WHEN o.result = 'not-blank' THEN 'not_blank'
            WHEN coalesce(o.blocked, 0) > 0 THEN 'blocked'
            ELSE 'failed' END AS outcome
  FROM kestro.operations o
 WHERE o.operation = 'program';

CREATE VIEW kestro.yield_by_job AS
SELECT p.job,
       count(*) AS chips,
       count(*) FILTER (WHERE p.outcome = 'passed') AS passed,
       count(*) FILTER (WHERE p.outcome = 'failed') AS failed,
       count(*) FILTER (WHERE p.outcome = 'blocked') AS blocked,
       count(*) FILTER (WHERE p.outcome = 'not_blank') AS not_blank,
       round(100.0 * count(*) FILTER (WHERE p.outcome = 'passed') / count(*), 1) AS yield_percent,
       count(DISTINCT p.station) AS stations,
       min(p.server_time) AS first_at,
       max(p.server_time) AS last_at
  FROM kestro.program_outcomes p
 WHERE p.job IS NOT NULL
 GROUP BY p.job;

-- Every lot an engineer opened (also before its first chip), and every lot a chip was recorded
-- under. remaining: the lot's quantity less the chips that passed.
CREATE VIEW kestro.yield_by_lot AS
WITH counted AS (
    SELECT p.job, p.lot,
           count(*) AS chips,
           count(*) FILTER (WHERE p.outcome = 'passed') AS passed,
           count(*) FILTER (WHERE p.outcome = 'failed') AS failed,
           count(*) FILTER (WHERE p.outcome = 'blocked') AS blocked,
           count(*) FILTER (WHERE p.outcome = 'not_blank') AS not_blank,
           max(p.server_time) AS last_at
      FROM kestro.program_outcomes p
     WHERE p.job IS NOT NULL AND p.lot IS NOT NULL
     GROUP BY p.job, p.lot)
SELECT job, lot, l.quantity,
       coalesce(c.chips, 0) AS chips,
       coalesce(c.passed, 0) AS passed,
       coalesce(c.failed, 0) AS failed,
       coalesce(c.blocked, 0) AS blocked,
       coalesce(c.not_blank, 0) AS not_blank,
       round(100.0 * c.passed / nullif(c.chips, 0), 1) AS yield_percent,
       CASE WHEN l.quantity IS NOT NULL THEN greatest(l.quantity - coalesce(c.passed, 0), 0) END AS remaining,
       c.last_at
  FROM counted c
  FULL JOIN kestro.lots l USING (job, lot);

CREATE VIEW kestro.yield_by_station AS
SELECT p.station,
       count(*) AS chips,
       count(*) FILTER (WHERE p.outcome = 'passed') AS passed,
       count(*) FILTER (WHERE p.outcome = 'failed') AS failed,
       count(*) FILTER (WHERE p.outcome = 'blocked') AS blocked,
       count(*) FILTER (WHERE p.outcome = 'not_blank') AS not_blank,
       round(100.0 * count(*) FILTER (WHERE p.outcome = 'passed') / count(*), 1) AS yield_percent,
       max(p.server_time) AS last_at
  FROM kestro.program_outcomes p
 GROUP BY p.station;

-- Every station the database has heard of: when it was last heard from, the result of its last
-- operation, how many records were waiting in its outbox when it last reported, how many serial
-- numbers it has taken for a chip and not yet accounted for, and how many it holds in its lease
-- for work without the database.
CREATE VIEW kestro.station_status AS
WITH last_op AS (
    SELECT DISTINCT ON (o.station) o.station, o.result, o.server_time
      FROM kestro.operations o
     ORDER BY o.station, o.server_time DESC, o.station_seq DESC),
held AS (
    SELECT s.station,
           count(*) FILTER (WHERE NOT s.leased) AS open_serials,
           count(*) FILTER (WHERE s.leased) AS leased_serials
      FROM kestro.serials s
     WHERE s.state = 'taken'
     GROUP BY s.station)
SELECT coalesce(st.name, lo.station) AS station,
       greatest(st.last_seen, lo.server_time) AS last_seen,
       CASE WHEN lo.server_time IS NULL OR st.last_seen > lo.server_time
            THEN coalesce(st.last_result, lo.result) ELSE lo.result END AS last_result,
       coalesce(st.outbox_depth, 0) AS outbox_depth,
       coalesce(h.open_serials, 0) AS open_serials,
       coalesce(h.leased_serials, 0) AS leased_serials
  FROM kestro.stations st
  FULL JOIN last_op lo ON lo.station = st.name
  LEFT JOIN held h ON h.station = coalesce(st.name, lo.station);

-- Serial numbers taken from a pool and neither recorded as programmed (or failed) nor given
-- back: a station that died between taking a number and the chip, a record that has not arrived
-- yet, or (leased) a number a station holds for work without the database.
CREATE VIEW kestro.serial_audit AS
SELECT s.job, s.serial, s.lot, s.station, s.leased, s.taken_at, now() - s.taken_at AS held_for
  FROM kestro.serials s
 WHERE s.state = 'taken';

GRANT USAGE ON SCHEMA kestro TO kestro_supervisor, kestro_engineer;
GRANT SELECT ON kestro.program_outcomes, kestro.yield_by_job, kestro.yield_by_lot, kestro.yield_by_station,
                kestro.station_status, kestro.serial_audit
   TO kestro_supervisor, kestro_engineer;
