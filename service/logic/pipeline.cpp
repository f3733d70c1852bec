// The pipeline lookups: aggregations on the document store's database,
// with allowDiskUse and a deadline, decoded into the document-form records
// or passed on as documents with their identifiers converted.
#include "service/db/mongo/mongo.h"
#include "service/logic/cache.h"
#include "service/restful_api/convert.h"

namespace svc::logic {

namespace {

// The one place where this code reaches the database, so the deadline passed in by Records or
// Documents applies to each lookup below.
Result<std::vector<bson::M>> Aggregate(const char* collection, const bson::A& pipeline,
                                       std::chrono::seconds timeout) {
  return db::mongo::Database.Aggregate(collection, pipeline, timeout);
}

// Runs the pipeline and decodes each document into a T. An empty answer gives an empty vector; a
// failed query passes its error on.
template <class T>
Result<std::vector<T>> Records(const char* collection, const bson::A& pipeline,
                               std::chrono::seconds timeout = kPipelineTimeout) {
  auto docs = Aggregate(collection, pipeline, timeout);
  if (!docs) return docs.error();
  std::vector<T> out;
  out.reserve(docs->size());
  for (const bson::M& d : *docs) {
    // A fresh record for each document, so a field missing in one cannot keep the value of the
    // document before it.
    T r{};
    // One document that cannot be decoded fails the whole call, and the records decoded before it
    // are dropped.
    if (Error e = model::FromDocument(d, r)) return e;
    out.push_back(std::move(r));
  }
  return out;
}

// For pipelines whose output does not fit a record type: the documents are kept as they come and
// changed in place, without a second list.
Result<std::vector<bson::M>> Documents(const char* collection, const bson::A& pipeline,
                                       std::chrono::seconds timeout = kPipelineTimeout) {
  auto docs = Aggregate(collection, pipeline, timeout);
  if (!docs) return docs.error();
  // The conversion reports no failure.
  for (bson::M& d : *docs) (void)restful_api::ConvertKeyID(d);
  return docs;
}

}  // namespace

Result<std::vector<model::NodeMongo>> NodeTables::FindByPipeline(const bson::A& pipeline) const {
  // The node lookups pass their own deadline, kNodePipelineTimeout; the other collections take the
  // default of the helpers.
  return Records<model::NodeMongo>("node", pipeline, kNodePipelineTimeout);
}
Result<std::vector<bson::M>> NodeTables::FindBsonMByPipeline(const bson::A& pipeline) const {
  // Uses the same deadline as the record form, so both node lookups give up after the same time.
  return Documents("node", pipeline, kNodePipelineTimeout);
}

Result<std::vector<model::ModelMongo>> ModelTables::FindByPipeline(const bson::A& pipeline) const {
  return Records<model::ModelMongo>("model", pipeline);
}
Result<std::vector<bson::M>> ModelTables::FindBsonMByPipeline(const bson::A& pipeline) const {
  return Documents("model", pipeline);
}

Result<std::vector<model::EventMongo>> EventTables::FindByPipeline(const bson::A& pipeline) const {
  return Records<model::EventMongo>("event", pipeline);
}

// MongoDB tells collection names apart by case, so "eventhandler" must stay in lower case here,
// while "systemVariable" below keeps its capital.
Result<std::vector<model::EventHandlerMongo>> EventHandlerTables::FindByPipeline(const bson::A& pipeline) const {
  return Records<model::EventHandlerMongo>("eventhandler", pipeline);
}

Result<std::vector<model::UserMongo>> UserTables::FindByPipeline(const bson::A& pipeline) const {
  return Records<model::UserMongo>("user", pipeline);
}
// The document form suits a pipeline that reshapes its output, for example by grouping, where
// decoding into UserMongo would not fit.
Result<std::vector<bson::M>> UserTables::FindBsonMByPipeline(const bson::A& pipeline) const {
  return Documents("user", pipeline);
}

Result<std::vector<model::RoleMongo>> RoleTables::FindByPipeline(const bson::A& pipeline) const {
  return Records<model::RoleMongo>("role", pipeline);
}
Result<std::vector<bson::M>> RoleTables::FindBsonMByPipeline(const bson::A& pipeline) const {
  return Documents("role", pipeline);
}

Result<std::vector<model::SettingMongo>> SettingTables::FindByPipeline(const bson::A& pipeline) const {
  return Records<model::SettingMongo>("setting", pipeline);
}
Result<std::vector<bson::M>> SettingTables::FindBsonMByPipeline(const bson::A& pipeline) const {
  return Documents("setting", pipeline);
}

// Decodes into SystemVariableMongo, so the pipeline's last stage has to leave documents that
// FromDocument accepts for that type.
Result<std::vector<model::SystemVariableMongo>> SystemVariableTables::FindByPipeline(const bson::A& pipeline) const {
  return Records<model::SystemVariableMongo>("systemVariable", pipeline);
}
// Skips the decoding step, so the only failure it can report is that of the query itself.
Result<std::vector<bson::M>> SystemVariableTables::FindBsonMByPipeline(const bson::A& pipeline) const {
  return Documents("systemVariable", pipeline);
}

}  // namespace svc::logic
